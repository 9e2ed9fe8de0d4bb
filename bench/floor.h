// The floor beneath the transport: the peer process's Unix-socket echo,
// which answers every message with 24 bytes, as the service answers a
// SetDevName request.
#ifndef KBT_BENCH_FLOOR_H
#define KBT_BENCH_FLOOR_H

namespace bench {

constexpr const char *kUnixEchoPath = "/tmp/kbt_bench_unix";

} // namespace bench

#endif // KBT_BENCH_FLOOR_H
