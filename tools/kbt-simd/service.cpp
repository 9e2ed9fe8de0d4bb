/*
 * Turns frames from the queue into model calls and sends the replies back as frames. The poll loop
 * calls OnQueue, Drain takes items in batches, HandleFrame checks each one against its request
 * layout, and Execute picks the model, at once or from a timer when a delay fault applies.
 * Creating and deleting a handle change the client table and bypass the drop, delay and result
 * faults. Answers, notifications and scripted events all leave through Send. Listen must succeed
 * before frames can flow, and Shutdown cancels the timers before it lets go of the queue.
 */
#include "service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "describe.h"
#include "fdpoll.h"
#include "pipeq.h"

namespace simd {

namespace {
constexpr int kItemsPerTurn = 32;
} // namespace

// Members are initialised in the order they are declared, so config_ is ready when the models'
// initialisers read it, and radio_ exists before the models that take a reference to it. Keep that
// order in the class.
Service::Service(ServiceConfig config, FdPoll *poll)
    : config_(std::move(config)), poll_(poll), radio_(*this, config_.radio),
      settings_(*this, config_.settings), pairing_(*this, radio_, config_.pair_records),
      spp_(*this, radio_), ftp_(*this, radio_, config_.ftp) {}

Service::~Service() { Shutdown(); }

bool Service::Listen() {
    if (PipeQ_Listen(&queue_, config_.endpoint.c_str(), 0, &queue_fd_, 0, 0) == 0) {
        // A null queue_ means "not listening"; Shutdown, Send and PruneClients all test for it.
        queue_ = nullptr;
        return false;
    }
    if (FdPoll_AddFd(poll_, queue_fd_, FDPOLL_IN, &Service::OnQueue, this) == 0) {
        PipeQ_Del(&queue_);
        return false;
    }
    return true;
}

void Service::Shutdown() {
    // The timer functions capture this and may send, so they go before the queue does.
    timers_.CancelAll();
    if (queue_ != nullptr) {
        FdPoll_DelFd(poll_, queue_fd_);
        PipeQ_Del(&queue_);
        queue_fd_ = -1;
    }
}

void Service::Note(const std::string &line) {
    if (config_.quiet) return;
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
}

void Service::OnQueue(int, uint32_t, void *user) { static_cast<Service *>(user)->Drain(); }

void Service::Drain() {
    // The transport does its housekeeping inside the receive call, so the
    // descriptor also wakes us without an item; a zero length ends the batch.
    // A batch takes at most kItemsPerTurn items: the descriptor stays
    // readable while more wait, so the next turn goes on with them after the
    // timers and the stop signal had their turn, however fast clients send.
    static uint8_t item[PIPEQ_ITEM_MAX];
    for (int taken = 0;; ++taken) {
        // Leaving at the limit skips PruneClients, so a busy queue puts off the check for vanished
        // clients until a receive comes back empty or fails.
        if (taken == kItemsPerTurn) return;
        uint32_t len = 0;
        uint32_t peer = 0;
        if (PipeQ_RecvItem(queue_, item, sizeof item, &len, &peer) == 0 || len == 0) break;
        // Malformed and dropped frames count too, and so they also move exit_after closer.
        ++received_;
        HandleFrame(peer, item, len);
        // With exit_after 3, the third item is still handled in full, including answers sent at
        // once, and then the process ends. _exit runs no destructors and does not flush stdio,
        // hence the explicit fflush.
        if (config_.exit_after != 0 && received_ >= config_.exit_after) {
            std::printf("kbt-simd: exiting after %lu received (--exit-after), as a crash\n",
                        received_);
            std::fflush(stdout);
            _exit(0);
        }
        if (queue_ == nullptr) return;
    }
    PruneClients();
}

void Service::HandleFrame(uint32_t peer, const uint8_t *item, uint32_t len) {
    char head[96];
    if (len < kHdrLen) {
        std::snprintf(head, sizeof head, "recv peer=%u len=%u malformed: shorter than a header",
                      peer, len);
        Note(head);
        return;
    }
    const auto hdr = Reader(item, len).As<kbt::msg::Hdr>();
    const uint32_t id = hdr.Id;
    const uint32_t plen = hdr.PayloadLen;
    const Reader payload(item + kHdrLen, len - kHdrLen);
    std::snprintf(head, sizeof head, "recv peer=%u id=%u len=%u ", peer, id, len);
    const std::string name = RequestName(id);

    // The header check above keeps len - kHdrLen from wrapping below zero. A PayloadLen of 10 in a
    // frame with only 8 bytes after the header is dropped, and so is one that is too small.
    if (plen != len - kHdrLen) {
        Note(head + name + " malformed: PayloadLen " + std::to_string(plen) + " in a frame of " +
             std::to_string(len) + " bytes; dropped");
        return;
    }
    const RequestLayout *layout = FindRequestLayout(id);
    if (layout == nullptr) {
        Note(head + name + " is no request; dropped");
        return;
    }
    // The length is checked before the handle and context are read, since their offsets come from
    // this same layout.
    if (plen < layout->min_len || plen > layout->max_len) {
        Note(head + name + " malformed: payload of " + std::to_string(plen) + " bytes; dropped");
        return;
    }
    Note(head + name + " " + DescribeRequest(id, payload));

    const Endpoint from{peer, payload.u32(layout->hdl_off)};
    if (id == Word(Id::CreatHdl)) return OnCreated(from);
    if (id == Word(Id::DelHdl)) return OnDeleted(from);

    Request req;
    req.peer = peer;
    req.id = id;
    req.hdl = from.hdl;
    // A negative ctx_off marks a request without a context; it is carried as 0.
    req.ctx = layout->ctx_off >= 0 ? payload.u32(static_cast<size_t>(layout->ctx_off)) : 0;
    // The payload is copied because item points into Drain's static buffer, which the next receive
    // overwrites, while a delayed request lives on.
    req.payload.assign(payload.at(0), payload.at(0) + payload.size());
    // An unknown handle is only noted; the request is still carried out.
    if (!clients_.Has(from)) {
        std::snprintf(head, sizeof head, "note: hdl=0x%x on peer=%u was never announced", from.hdl,
                      peer);
        Note(head);
    }

    if (config_.faults.Drops(id)) {
        Note("fault: " + name + " dropped, no answer");
        return;
    }
    if (auto delay = config_.faults.DelayFor(id)) {
        Note("fault: " + name + " answered in " + std::to_string(*delay) + " ms");
        // The request is held through a shared pointer so that it can be taken back for the
        // fallback below when After returns 0. Requests that arrive during the delay are not held
        // up and may be answered first.
        auto later = std::make_shared<Request>(std::move(req));
        if (timers_.After(*delay, [this, later] { Execute(std::move(*later)); }) != 0) return;
        Note("fault: no timer could be made; answering at once");
        req = std::move(*later);
    }
    Execute(std::move(req));
}

void Service::OnCreated(Endpoint at) {
    bool added = false;
    Client &client = clients_.Add(at, &added);
    char line[128];
    std::snprintf(line, sizeof line, "client %s peer=%u hdl=0x%x (clients=%zu)",
                  added ? "new" : "again", at.peer, at.hdl, clients_.size());
    Note(line);
    // The script is scheduled for a repeated announcement as well as for a new one. Delays all
    // count from the announcement, not from the previous event: 100 and 300 fire at about 100 ms
    // and 300 ms, not at 400.
    const auto &script = config_.faults.script();
    for (size_t i = 0; i < script.size(); ++i) {
        // The id is only known once After returns, so the function finds its
        // own entry in the client's list through a shared cell.
        auto self = std::make_shared<Scheduler::Id>(0);
        const Scheduler::Id id = timers_.After(script[i].delay_ms, [this, at, i, self] {
            // The client is looked up again by endpoint, as a reference kept from scheduling time
            // might no longer be valid.
            if (Client *c = clients_.Find(at)) {
                auto &p = c->pending;
                p.erase(std::remove(p.begin(), p.end(), *self), p.end());
            }
            const ScriptEvent &ev = config_.faults.script()[i];
            Note("script: " + ServiceMsgName(ev.id) + " from " + ev.origin);
            Send(at.peer, ev.id, IsNotification(static_cast<Id>(ev.id)) ? kTypeNotify : kTypeAnswer,
                 ev.payload.Build(at.hdl));
        });
        *self = id;
        if (id != 0) client.pending.push_back(id);
    }
}

void Service::Drop(Client &client) {
    for (Scheduler::Id id : client.pending)
        timers_.Cancel(id);
    client.pending.clear();
}

void Service::OnDeleted(Endpoint at) {
    Client gone;
    // Remove hands the entry over in gone, so its script timers can still be cancelled after it
    // has left the table.
    if (!clients_.Remove(at, &gone)) {
        Note("note: DelHdlReq for a handle that was never announced");
        return;
    }
    Drop(gone);
    char line[128];
    std::snprintf(line, sizeof line, "client del peer=%u hdl=0x%x (clients=%zu)", at.peer, at.hdl,
                  clients_.size());
    Note(line);
}

void Service::PruneClients() {
    if (clients_.size() == 0 || queue_ == nullptr) return;
    // The 16 spare slots usually save a second query. With 4 clients there is room for 20 peers;
    // if 25 are reported, the list grows to 25 and is fetched again.
    std::vector<uint32_t> peers(clients_.size() + 16);
    uint32_t count = 0;
    if (PipeQ_GetPeers(queue_, peers.data(), static_cast<uint32_t>(peers.size()), &count) == 0)
        return;
    if (count > peers.size()) {
        peers.resize(count);
        if (PipeQ_GetPeers(queue_, peers.data(), count, &count) == 0) return;
    }
    // Cuts off unused slots, whose zeros would otherwise pass for peers, and never goes beyond
    // what the buffer holds.
    peers.resize(std::min<size_t>(count, peers.size()));
    std::sort(peers.begin(), peers.end());
    for (Client &c : clients_.Prune(peers)) {
        Drop(c);
        char line[128];
        std::snprintf(line, sizeof line,
                      "client gone peer=%u hdl=0x%x (its queue closed without DelHdlReq; "
                      "clients=%zu)",
                      c.at.peer, c.at.hdl, clients_.size());
        Note(line);
    }
}

void Service::Execute(Request req) {
    // Looked up here rather than on arrival, so delayed requests get their forced result as well,
    // before the model works out its answer.
    req.forced = config_.faults.ResultFor(req.id);
    if (req.forced)
        Note("fault: " + RequestName(req.id) + " answered with result " +
             std::to_string(*req.forced));
    switch (req.id) {
    case Word(Id::OpenBt): radio_.OnOpen(req); break;
    case Word(Id::CloseBt): radio_.OnClose(req); break;
    case Word(Id::PairActive): pairing_.OnActivePair(req); break;
    case Word(Id::PairConfirm): pairing_.OnConfirm(req); break;
    case Word(Id::GetPairRecord): pairing_.OnGetRecords(req); break;
    case Word(Id::DelPairRecord): pairing_.OnDelRecord(req); break;
    case Word(Id::SetDevName): settings_.OnSetName(req); break;
    case Word(Id::GetDevName): settings_.OnGetName(req); break;
    case Word(Id::SetScanMode): settings_.OnSetScanMode(req); break;
    case Word(Id::GetScanMode): settings_.OnGetScanMode(req); break;
    case Word(Id::SppConnect): spp_.OnConnect(req); break;
    case Word(Id::SppStart): spp_.OnStart(req); break;
    case Word(Id::SppStop): spp_.OnStop(req); break;
    case Word(Id::SppSend): spp_.OnSend(req); break;
    case Word(Id::FtpOpen): ftp_.OnOpen(req); break;
    case Word(Id::FtpClose): ftp_.OnClose(req); break;
    case Word(Id::FtpPush): ftp_.OnPush(req); break;
    default: Note("note: no model for " + RequestName(req.id)); break;
    }
}

void Service::Send(uint32_t peer, uint32_t id, uint32_t type, const std::vector<uint8_t> &payload) {
    if (queue_ == nullptr) return;
    const std::vector<uint8_t> frame = MakeFrame(id, type, payload);
    // A frame above kFrameMax never reaches the queue; it is logged as send-failed like one the
    // queue refuses, and neither adds to sent_.
    const bool ok =
        frame.size() <= kFrameMax &&
        PipeQ_SendItem(queue_, frame.data(), static_cast<uint32_t>(frame.size()), peer) != 0;
    if (ok) ++sent_;
    if (config_.quiet) return;
    char head[96];
    std::snprintf(head, sizeof head, "%s peer=%u id=%u len=%zu ", ok ? "send" : "send-failed", peer,
                  id, frame.size());
    Note(head + ServiceMsgName(id) + " " +
         DescribeServiceMsg(id, Reader(payload.data(), payload.size())));
}

void Service::Answer(const Request &req, const Payload &payload) {
    Send(req.peer, req.id, kTypeAnswer, payload.bytes());
}

void Service::Notify(Endpoint to, uint32_t id, const Payload &payload) {
    Send(to.peer, id, kTypeNotify, payload.bytes());
}

void Service::NotifyAll(Endpoint also, uint32_t id,
                        const std::function<Payload(uint32_t hdl)> &build) {
    std::vector<Endpoint> all = clients_.All();
    // The extra endpoint is added only if the table lacks it, so an announced client is not told
    // twice. The payload is built anew for each endpoint because it depends on the handle.
    if (std::find(all.begin(), all.end(), also) == all.end()) all.push_back(also);
    for (const Endpoint &to : all)
        Notify(to, id, build(to.hdl));
}

} // namespace simd
