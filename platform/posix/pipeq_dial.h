// The client's handshake (docs/transport.md, "Connecting") as steps that
// never wait: the rendezvous request on a socket of its own, the checks
// that the service is who it claims to be, and the channel's hello and
// welcome. Each step does what the sockets allow at once; the caller
// resumes it when the descriptor reads as ready or when the wait it was told
// has passed. The whole handshake ends within kConnectBudgetMs of its start.
#ifndef PIPEQ_DIAL_H
#define PIPEQ_DIAL_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "pipeq_channel.h"
#include "pipeq_client_channel.h"

namespace pipeq {

// Whole budget of a connect, from its start to the welcome.
constexpr int kConnectBudgetMs = 500;

class Dial {
public:
    enum class Result { kPending, kDone, kFailed };

    ~Dial();

    // Checks the endpoint and connects to it without waiting. Null, with a
    // record, when the endpoint is not trusted, nothing listens there or
    // its backlog is full.
    static std::unique_ptr<Dial> Begin(const char *addr);

    // The descriptor to watch for reading, from the start to the end of the
    // handshake and then for the channel's items.
    int fd() const { return epfd_; }
    // Goes on as far as the sockets allow. *wait_ms: the longest wait before
    // the next step (what is left of the budget).
    Result Step(int *wait_ms);
    // After kDone: the channel, open; the dial gives up its descriptors. A
    // dial that failed keeps its descriptor (still watched by the caller)
    // until it is destroyed.
    std::unique_ptr<ClientChannel> TakeChannel();

private:
    enum class Phase { kAnswer, kWelcome, kDone, kFailed };
    Dial() = default;
    Result Fail();
    // Reads up to need_ bytes; false when the socket has nothing more now
    // (or failed: then phase_ is kFailed).
    bool ReadSome(const char *what);
    bool OnAnswer();
    bool OnWelcome();
    bool Watch(int fd) const;
    void CloseSocket();

    std::string addr_; // the endpoint, "ipc://..."
    std::string priv_; // the channel's address, once answered
    int epfd_ = -1;
    int evfd_ = -1; // for the channel: marks messages read and not yet taken
    int sock_ = -1;
    Phase phase_ = Phase::kFailed;
    Clock::time_point deadline_;
    uint8_t request_id_[4] = {};
    // What arrived of the answer or the welcome: protocol header, frame head
    // and message.
    uint8_t in_[8 + 9 + 8 + PIPEQ_ITEM_MAX] = {};
    size_t have_ = 0;
    size_t need_ = 0;
};

} // namespace pipeq

#endif // PIPEQ_DIAL_H
