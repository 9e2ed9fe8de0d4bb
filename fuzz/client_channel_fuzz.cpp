// Arbitrary bytes from the service, as the client's end of a channel reads
// them from its socket after the handshake: nanomsg's framing, transport
// headers and items of any length, in pieces. Every item handed out must fit
// the caller's buffer and never touch a byte beyond it, and the channel must
// end at the end of the stream.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pipeq_client_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) abort();
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    // The first byte picks the caller's buffer size; the rest is the stream.
    const uint32_t size_pick = size > 0 ? data[0] : 0;
    const uint32_t buf_size = size_pick < 128 ? size_pick + 1 : PIPEQ_ITEM_MAX;
    if (size > 0) {
        ++data;
        --size;
    }
    size_t at = 0;
    pipeq::ClientChannel c(sv[0], ep, eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!c.Open()) abort();
    pipeq::LossCount loss;
    uint8_t buf[PIPEQ_ITEM_MAX + 16];
    for (int turn = 0; turn < 100000; ++turn) {
        // The stream arrives in pieces of up to 1000 bytes.
        if (at < size) {
            const size_t n = size - at < 1000 ? size - at : 1000;
            const ssize_t w = send(sv[1], data + at, n, MSG_NOSIGNAL);
            if (w > 0) at += static_cast<size_t>(w);
            // The channel shut its socket (a broken framing): the rest goes
            // nowhere.
            if (w < 0 && errno == EPIPE) at = size;
        }
        if (at == size && sv[1] >= 0) {
            close(sv[1]);
            sv[1] = -1;
        }
        std::memset(buf, 0xa5, sizeof buf);
        uint32_t len = 0;
        const pipeq::Took t = c.Take("fuzz", buf, buf_size, &len, &loss);
        if (t == pipeq::Took::kItem && (len == 0 || len > buf_size)) abort();
        for (size_t i = t == pipeq::Took::kItem ? len : 0; i < sizeof buf; ++i)
            if (buf[i] != 0xa5) abort();
        if (t == pipeq::Took::kNothing && at == size && c.lost()) break;
        if (t == pipeq::Took::kNothing && at == size && turn > 50000) abort();
    }
    return 0;
}
