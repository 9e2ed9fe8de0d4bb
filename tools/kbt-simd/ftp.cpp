/*
 * Plays the file transfer side of the service: a session that opens and closes, and a queue of
 * pushes run one at a time on a timer. OnPush reads the file and queues it, StartNext and Step
 * report progress for the front entry, and Finish stores and answers it before starting the next.
 * A queued push is answered by Finish, or by CancelAll when the session closes or the radio goes
 * off. While running_ is set the queue must not be empty, because the timer callback reads its
 * front.
 */
#include "ftp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace simd {

bool ReadStagedFile(const std::string &path, uint64_t max, std::vector<uint8_t> *data,
                    std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    struct stat st;
    // The checks use the open descriptor, so they describe the very file that is read, even if the
    // path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        close(fd);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > max) {
        *error = "larger than " + std::to_string(max) + " bytes";
        close(fd);
        return false;
    }
    data->assign(static_cast<size_t>(st.st_size), 0);
    size_t done = 0;
    while (done < data->size()) {
        const ssize_t n = read(fd, data->data() + done, data->size() - done);
        if (n < 0 && errno == EINTR) continue;
        // read may return less than asked, so the loop goes on from done. A return of 0 here means
        // the file ended before the size seen by fstat.
        if (n <= 0) {
            *error = n < 0 ? std::strerror(errno) : "file shrank while read";
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

FtpModel::FtpModel(Link &link, RadioModel &radio, FtpConfig config)
    : link_(link), radio_(radio), config_(std::move(config)) {
    if (config_.steps == 0) config_.steps = 1;
    // The callback holds this, so the model has to stay at its address for as long as the radio
    // can call it. Waiting pushes are answered before the owner hears of the closed state.
    radio_.OnPowerOff([this] {
        if (!open_) return;
        CancelAll("radio closed");
        open_ = false;
        State(owner_, 0, kFtpStateClosed);
    });
}

void FtpModel::State(Endpoint to, int value, int state) {
    link_.Notify(to, Word(Id::FtpState), Payload::Of(kbt::msg::StateInd{to.hdl, value, state}));
}

// natural is the result the model itself arrives at. req.Result turns it into the one that is
// sent, and req.Acts decides whether the session really opens. The answer goes out before the
// state message.
void FtpModel::OnOpen(const Request &req) {
    const std::string remote = FieldText(req.As<kbt::msg::FtpOpenReq>().Str);
    int natural = BT_OK;
    if (!radio_.IsOpen())
        natural = BT_ERR_FAIL;
    else if (remote.empty())
        natural = BT_ERR_PARAM;
    link_.Answer(req, ResultPayload(req, req.Result(natural)));
    if (!req.Acts(natural)) return;
    open_ = true;
    owner_ = req.from();
    link_.Note("ftp session open to \"" + remote + "\"");
    State(req.from(), 0, kFtpStateOpen);
}

// Needs no open session: the close is answered with the same natural result either way. Waiting
// pushes are failed after the close itself has been answered.
void FtpModel::OnClose(const Request &req) {
    link_.Answer(req, ResultPayload(req, req.Result(BT_OK)));
    if (!req.Acts(BT_OK)) return;
    CancelAll("session closed");
    open_ = false;
    owner_ = req.from();
    State(req.from(), 0, kFtpStateClosed);
}

// The file is read here and not when its turn comes, so later changes to it do not affect a push
// that waits in the queue.
void FtpModel::OnPush(const Request &req) {
    const auto put = req.As<kbt::msg::FtpPushReq>();
    const std::string local_name = FieldText(put.LocalName);
    Push push{req,
              FieldText(put.RemoteDir),
              FieldText(put.RemoteName),
              FieldText(put.LocalDir) + local_name,
              {}};
    int natural = BT_OK;
    std::string why;
    if (!radio_.IsOpen()) {
        natural = BT_ERR_FAIL;
        why = "radio is closed";
    } else if (!open_) {
        natural = BT_ERR_FAIL;
        why = "no session open";
    } else if (local_name.empty()) {
        natural = BT_ERR_PARAM;
        why = "no local name";
    } else if (!ReadStagedFile(push.local_path, kFtpFileMax, &push.data, &why)) {
        natural = BT_ERR_FAIL;
        why = "cannot read " + push.local_path + ": " + why;
    }
    // Only a push that goes no further is answered here; a queued one gets its answer from Finish
    // or CancelAll.
    if (!req.Acts(natural)) {
        if (natural != BT_OK) link_.Note("push refused: " + why);
        link_.Answer(req, ResultPayload(req, req.Result(natural)));
        return;
    }
    link_.Note("push queued " + push.local_path + " bytes=" + std::to_string(push.data.size()) +
               " to \"" + push.remote_dir + "\" \"" + push.remote_name + "\"");
    queue_.push_back(std::move(push));
    if (!running_) StartNext();
}

void FtpModel::StartNext() {
    if (queue_.empty()) return;
    running_ = true;
    State(queue_.front().req.from(), 0, kFtpStatePushing);
    Step(1);
}

// With the defaults of 4 steps and 100 ms, StartNext reports 0, the timers for k = 1, 2 and 3
// report 25, 50 and 75, and the fourth calls Finish, which reports 100 after about 400 ms.
void FtpModel::Step(uint32_t k) {
    step_timer_ = link_.Timers().After(config_.step_ms, [this, k] {
        // This timer has fired, so its id is cleared to keep CancelAll from cancelling it.
        step_timer_ = 0;
        if (k < config_.steps) {
            State(queue_.front().req.from(), static_cast<int>(100 * k / config_.steps),
                  kFtpStatePushing);
            Step(k + 1);
        } else {
            Finish();
        }
    });
    // Without a timer nothing would ever take the push off the front, and the queue would stand
    // still.
    if (step_timer_ == 0) {
        link_.Note("push: no timer could be made; finishing at once");
        Finish();
    }
}

// The entry leaves the queue first, so that StartNext finds the next one at the front. A copy that
// cannot be stored does not change the answer.
void FtpModel::Finish() {
    Push push = std::move(queue_.front());
    queue_.pop_front();
    running_ = false;
    State(push.req.from(), 100, kFtpStateOpen);
    Store(push);
    link_.Answer(push.req, ResultPayload(push.req, BT_OK));
    StartNext();
}

// The timer goes first, since its callback would read the front of the queue that is emptied
// below.
void FtpModel::CancelAll(const char *why) {
    if (step_timer_ != 0) link_.Timers().Cancel(step_timer_);
    step_timer_ = 0;
    running_ = false;
    while (!queue_.empty()) {
        Push push = std::move(queue_.front());
        queue_.pop_front();
        link_.Note(std::string("push of ") + push.local_path + " cancelled: " + why);
        link_.Answer(push.req, ResultPayload(push.req, BT_ERR_FAIL));
    }
}

void FtpModel::Store(const Push &push) {
    if (config_.inbox.empty()) return;
    std::string name = push.remote_name;
    // The remote name comes from a client: keep it to one plain component.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        name = "push-" + std::to_string(push.req.ctx);
    const std::string path = config_.inbox + "/" + name;
    // Data goes to a temporary name in the same directory and is renamed once complete, so the
    // final name never shows a half-written copy.
    const std::string part = config_.inbox + "/." + name + ".part";
    FILE *f = std::fopen(part.c_str(), "wb");
    bool ok = f != nullptr;
    if (ok && !push.data.empty())
        ok = std::fwrite(push.data.data(), 1, push.data.size(), f) == push.data.size();
    // Buffered data may be written only at fclose, so its result counts too. It also runs after a
    // failed write, to release the file.
    if (f != nullptr && std::fclose(f) != 0) ok = false;
    if (ok && std::rename(part.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        link_.Note("inbox: cannot store " + path + ": " + std::strerror(errno));
        std::remove(part.c_str());
        return;
    }
    link_.Note("inbox: stored " + path + " bytes=" + std::to_string(push.data.size()));
}

} // namespace simd
