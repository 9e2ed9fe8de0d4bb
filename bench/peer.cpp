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
//
// The client modes print their results as "key=value" lines.
#include <fcntl.h>
#include <nanomsg/nn.h>
#include <nanomsg/pair.h>
#include <nanomsg/reqrep.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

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
constexpr int kSendTimeoutMs = 2000;

struct Channel {
    int sock = -1;
    uint32_t seq = 1;
};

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
        Watch(STDIN_FILENO, kTagStdin);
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
            unsigned char answer[kTransportHdr + sizeof addr] = {'P', 'Q', 1, kKindAddress};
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
            if (got < static_cast<int>(kTransportHdr)) continue;
            const uint8_t kind = buf_[3];
            if (kind == kKindHello) {
                const unsigned char welcome[kTransportHdr] = {'P', 'Q', 1, kKindWelcome};
                nn_send(c.sock, welcome, sizeof welcome, 0);
            } else if (kind == kKindBye) {
                // The client waits for this close before it closes its end.
                nn_close(c.sock);
                channels_.erase(it);
                return;
            } else if (kind == kKindData) {
                Handle(&c, buf_ + kTransportHdr, static_cast<uint32_t>(got) - kTransportHdr);
            }
        }
    }

    void DrainBare() {
        for (;;) {
            const int got = nn_recv(bare_, buf_, sizeof buf_, NN_DONTWAIT);
            if (got < 0) return;
            Handle(nullptr, buf_, static_cast<uint32_t>(got));
        }
    }

    // Sends a frame to a channel (with the transport header) or to the bare
    // peer (as it is). Both go out as one contiguous nn_send.
    void Send(Channel *c, const unsigned char *frame, uint32_t len) {
        if (c == nullptr) {
            nn_send(bare_, frame, len, 0);
            return;
        }
        unsigned char item[kTransportHdr + kHdrLen + sizeof(msg::GetDevNameRsp)];
        item[0] = 'P';
        item[1] = 'Q';
        item[2] = 1;
        item[3] = kKindData;
        Put32(item, 4, c->seq);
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
            if ((req.Ctx & kAnswerBit) == 0) return;
            Send(c, out, PutFrame(out, Id::SetDevName, msg::kTypeAnswer,
                                  msg::ResultRsp{0, req.Hdl, req.Ctx}));
            return;
        }
        case Id::SppSend: {
            const auto req = Payload<msg::HdlCtxReq>(f);
            if ((req.Ctx & kAnswerBit) == 0) return;
            const int32_t data_len = static_cast<int32_t>(Get32(f, kHdrLen + offsetof(msg::SppSendReq, Len)));
            Send(c, out, PutFrame(out, Id::SppSend, msg::kTypeAnswer,
                                  msg::SppSendRsp{0, data_len, req.Hdl, req.Ctx}));
            return;
        }
        case Id::GetScanMode: {
            const auto req = Payload<msg::GetScanModeReq>(f);
            Send(c, out, PutFrame(out, Id::GetScanMode, msg::kTypeAnswer,
                                  msg::GetScanModeRsp{0, 0, req.Hdl, req.Ctx}));
            return;
        }
        case Id::GetDevName: {
            // A blast: n answers back to back, SetDevNameRsp (24-byte
            // frames) or GetDevNameRsp (152-byte frames).
            const auto req = Payload<msg::GetDevNameReq>(f);
            const uint32_t n = req.Ctx & ~kBlastLarge;
            const bool large = (req.Ctx & kBlastLarge) != 0;
            msg::GetDevNameRsp name{};
            std::memcpy(name.Name, "bench-peer", 11);
            name.Hdl = req.Hdl;
            for (uint32_t i = 0; i < n; ++i) {
                name.Ctx = i;
                const uint32_t frame_len =
                    large ? PutFrame(out, Id::GetDevName, msg::kTypeAnswer, name)
                          : PutFrame(out, Id::SetDevName, msg::kTypeAnswer,
                                     msg::ResultRsp{0, req.Hdl, i});
                Send(c, out, frame_len);
            }
            return;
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
    BtLibHdl *h = kbt_CreatHdl(1, &cb);
    if (h == nullptr) return 1;
    std::vector<BtLibHdl *> hdls{h};
    for (int i = 0; i < 8; ++i)
        if (!RoundTrip(h, 0)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char line[16];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    const int rc = RunRoundTrips(hdls, requests);
    std::printf("rss_kib=%ld\n", bench::VmKib("VmRSS:"));
    std::fflush(stdout);
    kbt_DelHdl(&h);
    return rc;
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
    std::fprintf(stderr,
                 "usage: kbt_bench_peer serve | rss-put SIZE lib|bare | handles H R | client R\n");
    return 2;
}
