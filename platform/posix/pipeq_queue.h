// The queue object behind the C entry points (pipeq_api.cpp): a client queue
// (pipeq_client.cpp) or a listening queue (pipeq_listener.cpp).
#ifndef PIPEQ_QUEUE_H
#define PIPEQ_QUEUE_H

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pipeq.h"
#include "pipeq_channel.h"
#include "pipeq_client_channel.h"
#include "pipeq_dial.h"
#include "pipeq_files.h"

namespace pipeq {

// One connection on the service's rendezvous socket (the listener speaks
// nanomsg's framing there itself, to learn each asker's credentials).
struct Asker {
    int fd = -1;
    pid_t pid = 0;
    uid_t uid = 0;
    Clock::time_point since;
    bool greeted = false; // the client's protocol header has arrived
    uint8_t in[64];       // what arrived and is not handled yet
    size_t have = 0;
};

// A channel's socket file, removed with the channel if it is still its own.
struct ChannelFile {
    std::string path;
    ino_t ino = 0;
};

struct Listener {
    int lfd = -1;     // the rendezvous socket, listening on the endpoint
    ino_t ino = 0;    // its socket file, removed on release only if still ours
    std::string path; // the endpoint's file
    std::string addr; // the endpoint
    PrivateDir dir;   // where the service binds its sockets first
    int epfd = -1;    // the descriptor handed out
    int tfd = -1;     // housekeeping timer, armed while channels or askers exist
    bool timer_armed = false;
    unsigned pid = 0;
    uint32_t next_peer = 1;                         // loop thread only
    std::unordered_map<int, Asker> askers;          // by descriptor; loop thread only
    std::unordered_map<pid_t, int> pending_of;      // pending channels per client process
    std::unordered_map<uid_t, int> pending_of_user; // pending channels per user
    int pending = 0;                                // pending channels in all
    std::mutex mu;                                  // guards peers
    std::unordered_map<uint32_t, std::shared_ptr<Channel>> peers;
    std::unordered_map<uint32_t, ChannelFile> files; // by peer word; loop thread only
};

} // namespace pipeq

struct PipeQ {
    bool listening = false;
    pipeq::LossCount lost;
    std::unique_ptr<pipeq::Dial> dial;          // client queue, while connecting
    std::unique_ptr<pipeq::ClientChannel> link; // client queue, once connected
    std::unique_ptr<pipeq::Listener> svc;       // listening queue
};

namespace pipeq {

// pipeq_client.cpp
int ConnectClient(PipeQ **q, const char *addr, int *fd);
// Connecting in steps: BeginClient starts without waiting; StepClient goes
// on (1 connected, 0 failed, -1 not yet; *wait_ms: the longest wait before
// the next step).
int BeginClient(PipeQ **q, const char *addr, int *fd);
int StepClient(PipeQ &q, int *wait_ms);
int RecvClient(PipeQ &q, void *buf, uint32_t size, uint32_t *len, uint32_t *peer);
void ReleaseClient(PipeQ &q);

// pipeq_listener.cpp
int ListenOn(PipeQ **q, const char *addr, int *fd);
int RecvListener(PipeQ &q, void *buf, uint32_t size, uint32_t *len, uint32_t *peer);
std::shared_ptr<Channel> FindPeer(Listener &l, uint32_t peer);
void ReleaseListener(PipeQ &q);

} // namespace pipeq

#endif // PIPEQ_QUEUE_H
