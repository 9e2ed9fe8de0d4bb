#include "replay.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "CaptureFile.h"
#include "describe.h"
#include "fdpoll.h"
#include "pipeq.h"
#include "scheduler.h"
#include "wire.h"

namespace simd {
namespace {

namespace cap = kbt::cap;

// What the service did after one recorded request, at offsets from it.
struct Action {
    uint32_t offset_ms;
    bool drop_link;             // the link was lost here
    uint32_t down_ms;           // and the service stayed away this long
    std::vector<uint8_t> frame; // else: a frame the service sent
    uint32_t request_id;        // the request it follows, and its recorded Ctx
    uint32_t request_ctx;
    uint64_t at_ns; // when it was recorded
    // Sent within 1 ms of the frame before it: the two went out together
    // and reached the client in one receive turn, so they go out together.
    bool with_previous;
};

// Replaces the word at a payload offset when it holds from.
void Rewrite(std::vector<uint8_t> &frame, long off, uint32_t from, uint32_t to) {
    if (off < 0 || frame.size() < kHdrLen + static_cast<size_t>(off) + 4) return;
    uint32_t v;
    std::memcpy(&v, frame.data() + kHdrLen + off, 4);
    if (v == from) std::memcpy(frame.data() + kHdrLen + off, &to, 4);
}

struct Step {
    const kbtcap::Entry *request;
    std::vector<Action> actions;
};

// The Ctx word of a request frame, or 0.
uint32_t RequestCtx(const uint8_t *frame, size_t len) {
    const Reader r(frame, len);
    const RequestLayout *layout = FindRequestLayout(r.u32(0));
    if (layout == nullptr || layout->ctx_off < 0) return 0;
    return r.u32(kHdrLen + static_cast<size_t>(layout->ctx_off));
}

uint32_t OffsetMs(uint64_t ns, uint64_t base) {
    return ns > base ? static_cast<uint32_t>((ns - base + 500000u) / 1000000u) : 0;
}

std::string FieldValue(const kbtcap::Field &f) {
    switch (f.type) {
    case kbtcap::Field::Type::Hex: {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(f.num));
        return buf;
    }
    case kbtcap::Field::Type::Int: return std::to_string(f.num);
    case kbtcap::Field::Type::Text:
    case kbtcap::Field::Type::Bytes: return Quote(f.text);
    }
    return {};
}

class Replay {
public:
    Replay(const kbtcap::CaptureFile &file, const std::string &endpoint, bool quiet, FdPoll *poll)
        : file_(file), endpoint_(endpoint), quiet_(quiet), poll_(poll) {}
    ~Replay() { Unlisten(); }
    Replay(const Replay &) = delete;
    Replay &operator=(const Replay &) = delete;

    bool Build();
    uint32_t DownMs(const kbtcap::Entry &lost) const;
    bool Listen();
    int Finish();
    bool done() const { return done_; }

private:
    static void OnQueue(int fd, uint32_t events, void *user);
    void Drain();
    void OnRequest(uint32_t peer, const uint8_t *frame, uint32_t len);
    void Match(size_t k, uint32_t peer, const uint8_t *frame, uint32_t len);
    void Compare(const Step &step, const uint8_t *frame, uint32_t len);
    void Play(const Action &a, uint32_t peer, uint32_t live_ctx);
    void DropLink(uint32_t down_ms);
    void Unlisten();
    void Diverged(const std::string &line);
    void Note(const std::string &line) {
        if (!quiet_) std::puts(line.c_str());
    }

    const kbtcap::CaptureFile &file_;
    std::string endpoint_;
    bool quiet_;
    FdPoll *poll_;
    PipeQ *queue_ = nullptr;
    int fd_ = -1;
    Scheduler timers_;
    // The recorded frames and losses still to come, in their recorded order.
    struct Pending {
        Scheduler::Id timer;
        std::vector<Action> actions; // sent together
        uint32_t peer;
        uint32_t ctx;
    };
    std::map<uint64_t, Pending> pending_;
    uint64_t next_key_ = 1;
    std::vector<Step> steps_;
    size_t next_ = 0; // the step the client's next request should match
    uint32_t recorded_hdl_ = 0;
    uint32_t live_hdl_ = 0;
    uint32_t live_ctx_ = 0;
    bool redacted_ = false;
    bool done_ = false;
    unsigned matched_ = 0;
    unsigned divergences_ = 0;
};

// How long the service stays away after a recorded loss. The recorded
// handle learnt of the loss at the LinkLost entry and announced itself
// again X ms later, at one of its reconnect attempts. The client of the
// replay learns of the drop up to one link watch (100 ms) later than the
// drop itself, so the service comes back X + 80 ms after it: the client's
// outage, from its learning of the loss to its announcement, is then at
// least X - 20 ms, as long as the recorded one within the 50 ms between two
// attempts.
uint32_t Replay::DownMs(const kbtcap::Entry &lost) const {
    constexpr uint32_t kLater = 80;
    for (const kbtcap::Entry &e : file_.entries) {
        if (e.number <= lost.number || e.hdr.Hdl != lost.hdr.Hdl) continue;
        if (e.kind() != cap::Kind::Sent || e.id() != kbt::msg::Word(kbt::msg::Id::CreatHdl))
            continue;
        const uint32_t ms = OffsetMs(e.hdr.MonotonicNs, lost.hdr.MonotonicNs);
        return ms + kLater;
    }
    return 0;
}

// The session of the first handle in the file: each request it sent, with
// what the service sent and the link losses up to the next request.
bool Replay::Build() {
    for (const kbtcap::Entry &e : file_.entries) {
        if (e.kind() != cap::Kind::Sent) continue;
        recorded_hdl_ = e.hdr.Hdl;
        break;
    }
    if (recorded_hdl_ == 0) return false;
    size_t others = 0;
    for (const kbtcap::Entry &e : file_.entries) {
        if (e.hdr.Hdl != recorded_hdl_) {
            ++others;
            continue;
        }
        if ((e.hdr.Flags & cap::kFlagRedacted) != 0) redacted_ = true;
        if (e.kind() == cap::Kind::Sent) {
            if (e.body.size() < kHdrLen) continue;
            steps_.push_back(Step{&e, {}});
            continue;
        }
        if (steps_.empty()) continue;
        const kbtcap::Entry &req = *steps_.back().request;
        const uint32_t at = OffsetMs(e.hdr.MonotonicNs, req.hdr.MonotonicNs);
        const uint32_t ctx = RequestCtx(req.body.data(), req.body.size());
        auto &actions = steps_.back().actions;
        const uint64_t ns = e.hdr.MonotonicNs;
        if (e.kind() == cap::Kind::Received) {
            const bool together = !actions.empty() && !actions.back().drop_link &&
                                  ns - actions.back().at_ns < 1000000u;
            actions.push_back(Action{at, false, 0, e.body, req.id(), ctx, ns, together});
        } else if (e.hdr.Event == static_cast<uint8_t>(cap::Event::LinkLost)) {
            actions.push_back(Action{at, true, DownMs(e), {}, req.id(), ctx, ns, false});
        }
    }
    char line[160];
    std::snprintf(line, sizeof line, "replay: %zu recorded requests of hdl=0x%x%s", steps_.size(),
                  recorded_hdl_, others != 0 ? " (entries of other handles left out)" : "");
    std::puts(line);
    if (redacted_)
        std::puts("replay: the capture is redacted: its secret fields are played as recorded and "
                  "not compared");
    return true;
}

bool Replay::Listen() {
    if (PipeQ_Listen(&queue_, endpoint_.c_str(), 0, &fd_, 0, 0) == 0) {
        queue_ = nullptr;
        return false;
    }
    if (FdPoll_AddFd(poll_, fd_, FDPOLL_IN, &Replay::OnQueue, this) == 0) {
        PipeQ_Del(&queue_);
        return false;
    }
    return true;
}

void Replay::Unlisten() {
    if (queue_ == nullptr) return;
    FdPoll_DelFd(poll_, fd_);
    PipeQ_Del(&queue_);
    fd_ = -1;
}

void Replay::OnQueue(int, uint32_t, void *user) { static_cast<Replay *>(user)->Drain(); }

void Replay::Drain() {
    static uint8_t item[PIPEQ_ITEM_MAX];
    while (queue_ != nullptr) {
        uint32_t len = 0;
        uint32_t peer = 0;
        if (PipeQ_RecvItem(queue_, item, sizeof item, &len, &peer) == 0 || len == 0) break;
        OnRequest(peer, item, len);
    }
}

void Replay::Diverged(const std::string &line) {
    ++divergences_;
    std::printf("divergence: %s\n", line.c_str());
}

void Replay::OnRequest(uint32_t peer, const uint8_t *frame, uint32_t len) {
    if (len < kHdrLen) {
        Diverged("a frame of " + std::to_string(len) + " bytes, shorter than a header");
        return;
    }
    const Reader r(frame, len);
    const uint32_t id = r.u32(0);
    const Reader payload(frame + kHdrLen, len - kHdrLen);
    for (size_t k = next_; k < steps_.size(); ++k) {
        if (steps_[k].request->id() != id) continue;
        for (size_t m = next_; m < k; ++m)
            Diverged("request missing: " + RequestName(steps_[m].request->id()) +
                     " (recorded as entry " + std::to_string(steps_[m].request->number) + ")");
        Match(k, peer, frame, len);
        return;
    }
    Diverged("request not recorded: " + RequestName(id) + " " + DescribeRequest(id, payload) +
             (next_ < steps_.size() ? " (expected " + RequestName(steps_[next_].request->id()) + ")"
                                    : " (after the end of the recording)"));
}

void Replay::Match(size_t k, uint32_t peer, const uint8_t *frame, uint32_t len) {
    const Step &step = steps_[k];
    next_ = k + 1;
    const RequestLayout *layout = FindRequestLayout(step.request->id());
    if (layout != nullptr && len >= kHdrLen + layout->hdl_off + 4)
        std::memcpy(&live_hdl_, frame + kHdrLen + layout->hdl_off, 4);
    live_ctx_ = RequestCtx(frame, len);
    Compare(step, frame, len);
    // What the service sent after the earlier requests came before this
    // request in the recording: what of it is still due goes out first.
    while (!pending_.empty()) {
        auto it = pending_.begin();
        const Pending p = it->second;
        pending_.erase(it);
        timers_.Cancel(p.timer);
        for (const Action &a : p.actions)
            Play(a, p.peer, p.ctx);
    }
    uint64_t last = 0;
    for (const Action &a : step.actions) {
        if (a.with_previous && last != 0 && pending_.count(last) != 0) {
            pending_[last].actions.push_back(a);
            continue;
        }
        const uint64_t key = next_key_++;
        const Scheduler::Id timer = timers_.After(a.offset_ms, [this, key] {
            auto it = pending_.find(key);
            if (it == pending_.end()) return;
            const Pending due = it->second;
            pending_.erase(it);
            for (const Action &d : due.actions)
                Play(d, due.peer, due.ctx);
        });
        if (timer == 0) {
            Play(a, peer, live_ctx_);
            last = 0;
            continue;
        }
        pending_[key] = Pending{timer, {a}, peer, live_ctx_};
        last = key;
    }
    if (next_ == steps_.size() && step.actions.empty()) {
        // The recorded session is over: its last request had no answer.
        done_ = true;
        FdPoll_Stop(poll_);
    }
}

void Replay::Compare(const Step &step, const uint8_t *frame, uint32_t len) {
    const kbtcap::Entry &rec = *step.request;
    const uint32_t id = rec.id();
    const std::string what = "entry " + std::to_string(rec.number) + " " + RequestName(id);
    const Reader live_hdr(frame, len);
    const Reader rec_hdr(rec.body.data(), rec.body.size());
    bool same = true;
    if (live_hdr.u32(4) != rec_hdr.u32(4)) {
        Diverged(what + ": type " + std::to_string(live_hdr.u32(4)) + ", recorded " +
                 std::to_string(rec_hdr.u32(4)));
        same = false;
    }
    if (len != rec.body.size()) {
        Diverged(what + ": length " + std::to_string(len) + ", recorded " +
                 std::to_string(rec.body.size()));
        same = false;
    }
    const bool redacted = (rec.hdr.Flags & cap::kFlagRedacted) != 0;
    const auto live =
        kbtcap::DecodeFields(cap::Kind::Sent, id, frame + kHdrLen, len - kHdrLen, false);
    const auto recorded =
        kbtcap::DecodeFields(cap::Kind::Sent, id, rec.payload(), rec.payload_len(), redacted);
    for (size_t i = 0; i < recorded.size() && i < live.size(); ++i) {
        const kbtcap::Field &a = live[i];
        const kbtcap::Field &b = recorded[i];
        // The handle word is the live handle's own; a redacted field is not known.
        if (b.name == "hdl" || b.redacted) continue;
        if (a.num == b.num && a.text == b.text) continue;
        Diverged(what + ": field " + b.name + " " + FieldValue(a) + ", recorded " + FieldValue(b));
        same = false;
    }
    if (same) {
        ++matched_;
        Note("replay: " + what + " as recorded");
    }
}

void Replay::Play(const Action &a, uint32_t peer, uint32_t live_ctx) {
    if (a.drop_link) {
        DropLink(a.down_ms);
        return;
    }
    if (queue_ == nullptr) return;
    std::vector<uint8_t> frame = a.frame;
    const Reader r(frame.data(), frame.size());
    const uint32_t id = r.u32(0);
    // The recorded handle word becomes the live client's, and the answer of
    // the request carries the Ctx that the client sent, so that a client
    // whose Ctx diverged still hears its answer.
    Rewrite(frame, kbtcap::ServiceFieldOffset(id, "hdl"), recorded_hdl_, live_hdl_);
    if (r.u32(4) == kTypeAnswer && id == a.request_id)
        Rewrite(frame, kbtcap::ServiceFieldOffset(id, "ctx"), a.request_ctx, live_ctx);
    const bool ok =
        PipeQ_SendItem(queue_, frame.data(), static_cast<uint32_t>(frame.size()), peer) != 0;
    const Reader payload(frame.data() + kHdrLen, frame.size() - kHdrLen);
    Note(std::string(ok ? "send" : "send-failed") + " peer=" + std::to_string(peer) +
         " id=" + std::to_string(id) + " len=" + std::to_string(frame.size()) + " " +
         ServiceMsgName(id) + " " + DescribeServiceMsg(id, payload));
    if (next_ == steps_.size() && pending_.empty() && timers_.pending() == 0) {
        done_ = true;
        FdPoll_Stop(poll_);
    }
}

// The recorded loss of the link: the service goes away (its clients hear
// the bye) and comes back on the same endpoint.
void Replay::DropLink(uint32_t down_ms) {
    Note("replay: the link is lost here (as recorded); listening again in " +
         std::to_string(down_ms) + " ms");
    Unlisten();
    const auto again = [this] {
        if (Listen()) return;
        std::printf("kbt-simd: cannot listen on %s again\n", endpoint_.c_str());
        FdPoll_Stop(poll_);
    };
    if (timers_.After(down_ms, again) == 0) again();
}

int Replay::Finish() {
    for (size_t m = next_; m < steps_.size(); ++m)
        Diverged("request missing: " + RequestName(steps_[m].request->id()) +
                 " (recorded as entry " + std::to_string(steps_[m].request->number) + ")");
    std::printf("replay: %u of %zu requests as recorded, %u divergences: %s\n", matched_,
                steps_.size(), divergences_, divergences_ == 0 ? "as recorded" : "diverged");
    timers_.CancelAll();
    return divergences_ == 0 ? 0 : 1;
}

} // namespace

int RunReplay(const std::string &file, const std::string &endpoint, bool quiet, FdPoll *poll) {
    kbtcap::CaptureFile capture;
    std::string error;
    if (!kbtcap::ReadCaptureFile(file, &capture, &error)) {
        std::fprintf(stderr, "kbt-simd: %s\n", error.c_str());
        return 2;
    }
    Replay replay(capture, endpoint, quiet, poll);
    if (!replay.Build()) {
        std::fprintf(stderr, "kbt-simd: %s holds no request to replay\n", file.c_str());
        return 2;
    }
    if (!replay.Listen()) {
        std::fprintf(stderr, "kbt-simd: cannot listen on %s\n", endpoint.c_str());
        return 2;
    }
    std::printf("kbt-simd: replaying %s, listening on %s\n", file.c_str(), endpoint.c_str());
    std::fflush(stdout);
    FdPoll_Loop(poll, 1000);
    if (!replay.done()) std::puts("replay: stopped before the end of the recorded session");
    return replay.Finish();
}

} // namespace simd
