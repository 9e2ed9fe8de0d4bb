// File transfer. FtpOpenReq opens a session (a remote named by the request),
// FtpPushReq reads the staged file LocalDir + LocalName at once (following a
// symbolic link), then reports the transfer with FtpStateInd in a few timed
// steps and answers with FtpPushRsp. Pushes queue up and run one at a time.
// Received files can be kept in an inbox directory under their remote names.
#ifndef KBT_SIMD_FTP_H
#define KBT_SIMD_FTP_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "link.h"
#include "radio.h"

namespace simd {

// FtpStateInd states; Value is the percentage done while pushing.
constexpr int kFtpStateClosed = 0;
constexpr int kFtpStateOpen = 1;
constexpr int kFtpStatePushing = 2;

// The largest file the library stages.
constexpr uint64_t kFtpFileMax = 25ull * 1024 * 1024;

struct FtpConfig {
    std::string inbox;      // "" keeps no copies
    uint32_t steps = 4;     // progress reports after the first, 1 or more
    uint32_t step_ms = 100; // time between two reports
};

class FtpModel {
public:
    FtpModel(Link &link, RadioModel &radio, FtpConfig config);
    void OnOpen(const Request &req);  // FtpOpenReq
    void OnClose(const Request &req); // FtpCloseReq
    void OnPush(const Request &req);  // FtpPushReq

private:
    struct Push {
        Request req;
        std::string remote_dir;
        std::string remote_name;
        std::string local_path;
        std::vector<uint8_t> data;
    };
    void StartNext();
    void Step(uint32_t k);
    void Finish();
    void CancelAll(const char *why);
    void State(Endpoint to, int value, int state);
    void Store(const Push &push);

    Link &link_;
    RadioModel &radio_;
    FtpConfig config_;
    bool open_ = false;
    Endpoint owner_;
    std::deque<Push> queue_; // front: the push under way
    Scheduler::Id step_timer_ = 0;
    bool running_ = false;
};

// Reads a whole file of at most max bytes (following a symbolic link). On
// failure returns false and sets *error to the reason.
bool ReadStagedFile(const std::string &path, uint64_t max, std::vector<uint8_t> *data,
                    std::string *error);

} // namespace simd

#endif // KBT_SIMD_FTP_H
