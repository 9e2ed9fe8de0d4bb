// kbt_bench_peer: the processes that the benchmark starts.
//
//   serve                 the service on the endpoint and the bare peer (see
//                         frames.h); prints "ready" and runs until its
//                         standard input closes
//   rss-put SIZE lib|bare peak memory growth of one kbt_FtpPutData of SIZE
//                         bytes, or of one bare write of them
//   handles H R           H handles in this process, R round trips spread
//                         over them in turn
//   client R              one handle; prints "ready", waits for a line on
//                         standard input, then makes R round trips
//   bare-client K N R     the same over bare nanomsg: NN_PAIR sockets to the
//                         service's bare addresses K to K+N-1 (of 1 to
//                         kBareClients), R round trips over them in turn
//
// The client modes print their results as "key=value" lines.
#include <fcntl.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <nanomsg/reqrep.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "floor.h"
#include "frames.h"
#include "kbt.h"
#include "posix/pipeq_wire.h"
#include "proc_mem.h"

namespace {

using namespace bench;

[[noreturn]] void Die(const char *what) {
    std::fprintf(stderr, "kbt_bench_peer: %s: %s\n", what, nn_strerror(nn_errno()));
    std::exit(1);
}

// ---- The service ----

constexpr uint64_t kTagRep = 1ull << 40;
constexpr uint64_t kTagBare = 2ull << 40;
constexpr uint64_t kTagStdin = 3ull << 40;
constexpr uint64_t kTagUnixListen = 4ull << 40;
constexpr uint64_t kTagUnixConn = 5ull << 40; // | descriptor
constexpr int kSendTimeoutMs = 2000;

// A request the peer drained without answering (kAnswerBit clear), kept
// until the benchmark asks for the answers outside the clock (kSettleOwed).
struct Owed {
    Id id;
    uint32_t hdl, ctx;
    int32_t len; // an SppSendReq's Len, which its answer carries
};
// More than the library's in-flight table holds; beyond it, later ones are
// not kept.
constexpr size_t kOwedMax = 4096;

struct Channel {
    int sock = -1;
    uint32_t seq = 1;
    bool raw = false; // a bare client's pair: frames without transport header
    std::vector<Owed> owed;
};

// Bare addresses "<kBareAddr>.<k>" for the bare clients of the scale rows.
constexpr uint32_t kBareClients = 64;
constexpr uint32_t kBareClientTag = 1u << 30;

class Service {
public:
    Service() {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        rep_ = nn_socket(AF_SP, NN_REP);
        if (rep_ < 0 || nn_bind(rep_, kEndpoint) < 0) Die("rendezvous");
        bare_ = nn_socket(AF_SP, NN_PAIR);
        if (bare_ < 0 || nn_bind(bare_, kBareAddr) < 0) Die("bare pair");
        SetSendTimeout(bare_);
        Watch(RecvFd(rep_), kTagRep);
        Watch(RecvFd(bare_), kTagBare);
        for (uint32_t k = 1; k <= kBareClients; ++k) {
            char addr[128];
            std::snprintf(addr, sizeof addr, "%s.%u", kBareAddr, k);
            Channel c;
            c.raw = true;
            c.sock = nn_socket(AF_SP, NN_PAIR);
            if (c.sock < 0 || nn_bind(c.sock, addr) < 0) Die("bare client pair");
            SetSendTimeout(c.sock);
            Watch(RecvFd(c.sock), kBareClientTag + k);
            channels_[kBareClientTag + k] = c;
        }
        Watch(STDIN_FILENO, kTagStdin);
        // The Unix-socket echo of the floor figure, on the same loop.
        unix_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", kUnixEchoPath);
        unlink(kUnixEchoPath);
        if (unix_ < 0 || bind(unix_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            listen(unix_, 4) != 0)
            Die("unix echo");
        Watch(unix_, kTagUnixListen);
    }

    void Run() {
        std::printf("ready\n");
        std::fflush(stdout);
        epoll_event evs[64];
        for (;;) {
            const int n = epoll_wait(ep_, evs, 64, -1);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return;
            for (int i = 0; i < n; ++i) {
                const uint64_t tag = evs[i].data.u64;
                if (tag == kTagStdin) {
                    char c;
                    if (read(STDIN_FILENO, &c, 1) <= 0) return;
                } else if (tag == kTagRep) {
                    Rendezvous();
                } else if (tag == kTagBare) {
                    DrainBare();
                } else if (tag == kTagUnixListen) {
                    const int fd = accept4(unix_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) Watch(fd, kTagUnixConn | static_cast<uint64_t>(fd));
                } else if ((tag & ~0xFFFFFFFFull) == kTagUnixConn) {
                    Echo(static_cast<int>(tag & 0xFFFFFFFFull));
                } else {
                    DrainChannel(static_cast<uint32_t>(tag));
                }
            }
        }
    }

private:
    static int RecvFd(int sock) {
        int fd = -1;
        size_t size = sizeof fd;
        if (nn_getsockopt(sock, NN_SOL_SOCKET, NN_RCVFD, &fd, &size) != 0) Die("rcvfd");
        return fd;
    }
    static void SetSendTimeout(int sock) {
        int ms = kSendTimeoutMs;
        nn_setsockopt(sock, NN_SOL_SOCKET, NN_SNDTIMEO, &ms, sizeof ms);
    }
    void Watch(int fd, uint64_t tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll_ctl");
    }

    // A client asks for a channel: bind a fresh pair and name it.
    void Rendezvous() {
        unsigned char msg[64];
        while (nn_recv(rep_, msg, sizeof msg, NN_DONTWAIT) >= 0) {
            const uint32_t id = next_++;
            char addr[128];
            uint64_t nonce = 0;
            if (getrandom(&nonce, sizeof nonce, 0) != sizeof nonce) Die("getrandom");
            pqwire::FormatChannelAddress(addr, sizeof addr, kEndpoint,
                                         static_cast<unsigned>(getpid()), id, nonce);
            Channel c;
            c.sock = nn_socket(AF_SP, NN_PAIR);
            if (c.sock < 0 || nn_bind(c.sock, addr) < 0) Die("channel");
            SetSendTimeout(c.sock);
            Watch(RecvFd(c.sock), id);
            channels_[id] = c;
            unsigned char answer[kTransportHdr + sizeof addr];
            pqwire::Encode(answer, pqwire::kAddress, 0);
            const size_t len = std::strlen(addr);
            std::memcpy(answer + kTransportHdr, addr, len);
            nn_send(rep_, answer, kTransportHdr + len, 0);
        }
    }

    void DrainChannel(uint32_t id) {
        auto it = channels_.find(id);
        if (it == channels_.end()) return;
        Channel &c = it->second;
        for (;;) {
            const int got = nn_recv(c.sock, buf_, sizeof buf_, NN_DONTWAIT);
            if (got < 0) return;
            if (c.raw) {
                Handle(&c, buf_, static_cast<uint32_t>(got));
                continue;
            }
            pqwire::Header hdr;
            if (!pqwire::Decode(buf_, static_cast<size_t>(got), &hdr)) continue;
            if (hdr.kind == pqwire::kHello) {
                unsigned char welcome[kTransportHdr];
                pqwire::Encode(welcome, pqwire::kWelcome, 0);
                nn_send(c.sock, welcome, sizeof welcome, 0);
            } else if (hdr.kind == pqwire::kBye) {
                // The client waits for this close before it closes its end.
                nn_close(c.sock);
                channels_.erase(it);
                return;
            } else if (hdr.kind == pqwire::kData) {
                Handle(&c, buf_ + kTransportHdr, static_cast<uint32_t>(got) - kTransportHdr);
            }
        }
    }

    void Echo(int fd) {
        const ssize_t got = read(fd, buf_, sizeof buf_);
        if (got <= 0) {
            close(fd);
            return;
        }
        unsigned char out[kHdrLen + sizeof(msg::ResultRsp)] = {};
        const uint32_t len = PutFrame(out, Id::SetDevName, msg::kTypeAnswer, msg::ResultRsp{});
        (void)!write(fd, out, len);
    }

    void DrainBare() {
        for (;;) {
            const int got = nn_recv(bare_, buf_, sizeof buf_, NN_DONTWAIT);
            if (got < 0) return;
            Handle(nullptr, buf_, static_cast<uint32_t>(got));
        }
    }

    // Keeps a drained request of the library's own handle (the bare and
    // queue rows' frames carry kBareHdl: nothing waits for their answers).
    static void Owe(Channel *c, Id id, uint32_t hdl, uint32_t ctx, int32_t len = 0) {
        if (c == nullptr || c->raw || hdl == kBareHdl || c->owed.size() >= kOwedMax) return;
        c->owed.push_back({id, hdl, ctx, len});
    }

    // Answers every kept request, oldest first, as the service would have.
    void PayOwed(Channel *c) {
        if (c == nullptr) return;
        unsigned char out[kHdrLen + sizeof(msg::SppSendRsp)] = {};
        for (const Owed &o : c->owed) {
            const uint32_t n =
                o.id == Id::SppSend
                    ? PutFrame(out, o.id, msg::kTypeAnswer, msg::SppSendRsp{0, o.len, o.hdl, o.ctx})
                    : PutFrame(out, o.id, msg::kTypeAnswer, msg::ResultRsp{0, o.hdl, o.ctx});
            Send(c, out, n);
        }
        c->owed.clear();
    }

    // Sends a frame to a channel (with the transport header) or to the bare
    // peer (as it is). Both go out as one contiguous nn_send.
    void Send(Channel *c, const unsigned char *frame, uint32_t len) {
        if (c == nullptr || c->raw) {
            nn_send(c == nullptr ? bare_ : c->sock, frame, len, 0);
            return;
        }
        unsigned char item[kTransportHdr + kHdrLen + sizeof(msg::GetDevNameRsp)];
        pqwire::Encode(item, pqwire::kData, c->seq);
        std::memcpy(item + kTransportHdr, frame, len);
        if (nn_send(c->sock, item, kTransportHdr + len, 0) >= 0) ++c->seq;
    }

    void Handle(Channel *c, const unsigned char *f, uint32_t len) {
        if (len < kHdrLen) return;
        unsigned char out[kHdrLen + sizeof(msg::GetDevNameRsp)] = {};
        switch (static_cast<Id>(Get32(f, 0))) {
        case Id::SetDevName: {
            if (len < kHdrLen + sizeof(msg::SetDevNameReq)) return;
            const auto req = Payload<msg::SetDevNameReq>(f);
            if ((req.Ctx & kAnswerBit) == 0) return Owe(c, Id::SetDevName, req.Hdl, req.Ctx);
            Send(c, out,
                 PutFrame(out, Id::SetDevName, msg::kTypeAnswer,
                          msg::ResultRsp{0, req.Hdl, req.Ctx}));
            return;
        }
        case Id::SppSend: {
            const auto req = Payload<msg::HdlCtxReq>(f);
            const int32_t data_len =
                static_cast<int32_t>(Get32(f, kHdrLen + offsetof(msg::SppSendReq, Len)));
            if ((req.Ctx & kAnswerBit) == 0) return Owe(c, Id::SppSend, req.Hdl, req.Ctx, data_len);
            Send(c, out,
                 PutFrame(out, Id::SppSend, msg::kTypeAnswer,
                          msg::SppSendRsp{0, data_len, req.Hdl, req.Ctx}));
            return;
        }
        case Id::GetScanMode: {
            const auto req = Payload<msg::GetScanModeReq>(f);
            if ((req.Ctx & kSettleOwed) != 0) PayOwed(c);
            Send(c, out,
                 PutFrame(out, Id::GetScanMode, msg::kTypeAnswer,
                          msg::GetScanModeRsp{0, 0, req.Hdl, req.Ctx}));
            return;
        }
        case Id::GetDevName: {
            // A blast: n answers back to back, SetDevNameRsp (24-byte
            // frames) or GetDevNameRsp (152-byte frames).
            const auto req = Payload<msg::GetDevNameReq>(f);
            const uint32_t ctx = req.Ctx;
            const uint32_t n = ctx & ~(kBlastLarge | kBlastReport);
            const bool large = (ctx & kBlastLarge) != 0;
            msg::GetDevNameRsp name{};
            std::memcpy(name.Name, "bench-peer", 11);
            name.Hdl = req.Hdl;
            for (uint32_t i = 0; i < n; ++i) {
                // The last GetDevNameRsp is the request's own answer (its
                // Ctx), so a request in flight is answered as on a terminal.
                name.Ctx = i + 1 == n ? ctx : i;
                const uint32_t frame_len =
                    large ? PutFrame(out, Id::GetDevName, msg::kTypeAnswer, name)
                          : PutFrame(out, Id::SetDevName, msg::kTypeAnswer,
                                     msg::ResultRsp{0, req.Hdl, i});
                Send(c, out, frame_len);
            }
            if ((ctx & kBlastReport) != 0) {
                std::printf("sent\n");
                std::fflush(stdout);
            }
            return;
        }
        case Id::FtpPush: {
            if (len < kHdrLen + sizeof(msg::FtpPushReq)) return;
            const auto req = Payload<msg::FtpPushReq>(f);
            return Owe(c, Id::FtpPush, req.Hdl, req.Ctx);
        }
        case Id::OpenBt: {
            const auto req = Payload<msg::OpenBtReq>(f);
            msg::OpenBtRsp rsp{};
            rsp.Hdl = req.Hdl;
            rsp.Ctx = static_cast<uint32_t>(NowNs() / 1000u);
            Send(c, out, PutFrame(out, Id::OpenBt, msg::kTypeAnswer, rsp));
            return;
        }
        default: return;
        }
    }

    int ep_ = -1;
    int rep_ = -1;
    int bare_ = -1;
    int unix_ = -1;
    uint32_t next_ = 1;
    std::map<uint32_t, Channel> channels_;
    unsigned char buf_[8192];
};

// ---- Client modes ----

struct ClientState {
    int answers = 0;
};
ClientState g_client;

void OnResult(BtLibHdl *, int, uint32_t) { ++g_client.answers; }

SysCallback ClientCallbacks() {
    SysCallback cb;
    std::memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    cb.SetDevNameCb = OnResult;
    return cb;
}

double CpuUs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec +
           ru.ru_stime.tv_usec;
}

// One SetDevName round trip on hdl: request, answer, callback on this thread.
bool RoundTrip(BtLibHdl *hdl, uint32_t ctx) {
    const int before = g_client.answers;
    if (kbt_SetDevName(hdl, "bench", kAnswerBit | ctx) != BT_OK) return false;
    while (g_client.answers == before)
        if (kbt_OnceLoop(hdl, 1000) != BT_OK) return false;
    return true;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Round trips spread over the handles in turn; prints the per-request
// figures.
int RunRoundTrips(std::vector<BtLibHdl *> &hdls, long requests) {
    for (size_t i = 0; i < hdls.size() * 4; ++i)
        if (!RoundTrip(hdls[i % hdls.size()], 0)) return 1;
    std::vector<double> us;
    us.reserve(static_cast<size_t>(requests));
    const double cpu0 = CpuUs();
    const uint64_t t0 = NowNs();
    for (long i = 0; i < requests; ++i) {
        const uint64_t a = NowNs();
        if (!RoundTrip(hdls[static_cast<size_t>(i) % hdls.size()], static_cast<uint32_t>(i)))
            return 1;
        us.push_back(static_cast<double>(NowNs() - a) / 1e3);
    }
    const double wall_us = static_cast<double>(NowNs() - t0) / 1e3;
    const double cpu_us = CpuUs() - cpu0;
    std::printf("rt_p50_us=%.3f\n", Median(us));
    std::printf("rt_mean_us=%.3f\n", wall_us / static_cast<double>(requests));
    std::printf("cpu_us_per_req=%.3f\n", cpu_us / static_cast<double>(requests));
    return 0;
}

int Handles(int count, long requests) {
    SysCallback cb = ClientCallbacks();
    const long rss0 = bench::VmKib("VmRSS:");
    std::vector<BtLibHdl *> hdls;
    for (int i = 0; i < count; ++i) {
        BtLibHdl *h = kbt_CreatHdl(1, &cb);
        if (h == nullptr) return 1;
        hdls.push_back(h);
    }
    const long rss1 = bench::VmKib("VmRSS:");
    const int rc = RunRoundTrips(hdls, requests);
    std::printf("rss_kib_per_handle=%.1f\n", static_cast<double>(rss1 - rss0) / count);
    std::printf("rss_kib=%ld\n", bench::VmKib("VmRSS:"));
    std::fflush(stdout);
    for (BtLibHdl *h : hdls)
        kbt_DelHdl(&h);
    return rc;
}

int Client(long requests) {
    SysCallback cb = ClientCallbacks();
    // Many clients start at once on a loaded machine: one whose connection
    // is not made within the library's budget tries again (before the
    // measured part; the tries are reported).
    BtLibHdl *h = nullptr;
    int tries = 0;
    while (h == nullptr && tries < 3) {
        ++tries;
        h = kbt_CreatHdl(1, &cb);
    }
    if (h == nullptr) return 1;
    std::vector<BtLibHdl *> hdls{h};
    for (int i = 0; i < 8; ++i)
        if (!RoundTrip(h, 0)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    const int rc = RunRoundTrips(hdls, requests);
    std::printf("rss_kib=%ld\nconnect_tries=%d\n", bench::VmKib("VmRSS:"), tries);
    std::fflush(stdout);
    kbt_DelHdl(&h);
    return rc;
}

// One SetDevName round trip over a bare pair: the frame built once, sent,
// its answer received.
bool BareRoundTrip(int sock, const unsigned char *frame, uint32_t len) {
    unsigned char buf[256];
    return nn_send(sock, frame, len, 0) == static_cast<int>(len) &&
           nn_recv(sock, buf, sizeof buf, 0) > 0;
}

int BareClient(unsigned first, unsigned count, long requests) {
    std::vector<int> socks;
    for (unsigned k = first; k < first + count; ++k) {
        char addr[128];
        std::snprintf(addr, sizeof addr, "%s.%u", kBareAddr, k);
        const int sock = nn_socket(AF_SP, NN_PAIR);
        int ms = 5000;
        if (sock < 0 || nn_connect(sock, addr) < 0 ||
            nn_setsockopt(sock, NN_SOL_SOCKET, NN_RCVTIMEO, &ms, sizeof ms) != 0)
            return 1;
        socks.push_back(sock);
    }
    if (socks.empty()) return 1;
    unsigned char frame[kHdrLen + sizeof(msg::SetDevNameReq)];
    const uint32_t len = SetDevNameFrame(frame, "bench", 1, kAnswerBit);
    for (size_t i = 0; i < socks.size() * 4; ++i)
        if (!BareRoundTrip(socks[i % socks.size()], frame, len)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    std::vector<double> us;
    us.reserve(static_cast<size_t>(requests));
    const double cpu0 = CpuUs();
    for (long i = 0; i < requests; ++i) {
        const uint64_t a = NowNs();
        if (!BareRoundTrip(socks[static_cast<size_t>(i) % socks.size()], frame, len)) return 1;
        us.push_back(static_cast<double>(NowNs() - a) / 1e3);
    }
    const double cpu_us = CpuUs() - cpu0;
    std::printf("rt_p50_us=%.3f\n", Median(us));
    std::printf("cpu_us_per_req=%.3f\n", cpu_us / static_cast<double>(requests));
    std::printf("rss_kib=%ld\n", bench::VmKib("VmRSS:"));
    std::fflush(stdout);
    for (int sock : socks)
        nn_close(sock);
    return 0;
}

// Peak resident memory that one push of size bytes adds beyond the caller's
// buffer, which is allocated and touched before the mark is reset.
int RssPut(uint32_t size, bool lib) {
    std::vector<unsigned char> data(size);
    for (uint32_t i = 0; i < size; ++i)
        data[i] = static_cast<unsigned char>(i * 131u);
    SysCallback cb = ClientCallbacks();
    BtLibHdl *h = nullptr;
    char path[256];
    if (lib) {
        h = kbt_CreatHdl(1, &cb);
        if (h == nullptr) return 1;
        // A first push fills the share-directory cache and warms the paths.
        if (kbt_FtpPutData(h, "/remote/warm.bin", data.data(), 16, 1) != BT_OK) return 1;
        if (kbt_FtpGetLocalPathName("/remote/rss_put.bin", path, sizeof path) == nullptr) return 1;
    } else {
        std::snprintf(path, sizeof path, "/tmp/share/rss_bare.bin");
    }
    unlink(path);
    const bool reset = bench::ResetPeakRss();
    const long rss0 = bench::VmKib("VmRSS:");
    int ok;
    if (lib) {
        ok = kbt_FtpPutData(h, "/remote/rss_put.bin", data.data(), size, 2) == BT_OK;
    } else {
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ok = fd >= 0 && bench::WriteAll(fd, data.data(), size);
        if (fd >= 0) close(fd);
    }
    const long peak = reset ? bench::VmKib("VmHWM:") : bench::MaxRssKib();
    std::printf("ok=%d\n", ok);
    std::printf("peak_growth_kib=%ld\n", peak - rss0);
    std::printf("peak_reset=%d\n", reset ? 1 : 0);
    std::fflush(stdout);
    unlink(path);
    if (h != nullptr) kbt_DelHdl(&h);
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve") {
        Service svc;
        svc.Run();
        return 0;
    }
    if (mode == "rss-put" && argc == 4)
        return RssPut(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)),
                      std::strcmp(argv[3], "lib") == 0);
    if (mode == "handles" && argc == 4) return Handles(std::atoi(argv[2]), std::atol(argv[3]));
    if (mode == "client" && argc == 3) return Client(std::atol(argv[2]));
    if (mode == "bare-client" && argc == 5)
        return BareClient(static_cast<unsigned>(std::atoi(argv[2])),
                          static_cast<unsigned>(std::atoi(argv[3])), std::atol(argv[4]));
    std::fprintf(stderr,
                 "usage: kbt_bench_peer serve | rss-put SIZE lib|bare | handles H R | client R | "
                 "bare-client K N R\n");
    return 2;
}
