// The service: listens on the endpoint, takes every frame off the queue,
// keeps the client table, applies the fault rules and hands each request to
// the model that owns it. It is the Link through which the models answer.
#ifndef KBT_SIMD_SERVICE_H
#define KBT_SIMD_SERVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "clients.h"
#include "faults.h"
#include "ftp.h"
#include "link.h"
#include "pairing.h"
#include "radio.h"
#include "scheduler.h"
#include "settings.h"
#include "spp.h"

struct FdPoll;
struct PipeQ;

namespace simd {

struct ServiceConfig {
    std::string endpoint = "ipc:///tmp/kbt_ipc";
    bool quiet = false;
    // Ends the process at once after this many received items, without a
    // word to the clients, as a crash of the service would (0: never).
    unsigned long exit_after = 0;
    // A capture file to replay instead of the models (replay.h).
    std::string replay;
    RadioConfig radio;
    SettingsConfig settings;
    std::vector<std::string> pair_records;
    FtpConfig ftp;
    Faults faults;
};

class Service : public Link {
public:
    // The poll instance runs the queue and the timers; the caller keeps it
    // and must have bound the timer service to it on this thread.
    Service(ServiceConfig config, FdPoll *poll);
    ~Service() override;
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Listens on the endpoint and watches the queue. False when another
    // service listens there already or the address is not usable.
    bool Listen();
    // Drops pending work, stops watching and releases the queue. Timers must
    // go before the poll instance does.
    void Shutdown();

    unsigned long received() const { return received_; }
    unsigned long sent() const { return sent_; }

    // Link
    void Answer(const Request &req, const Payload &payload) override;
    void Notify(Endpoint to, uint32_t id, const Payload &payload) override;
    void NotifyAll(Endpoint also, uint32_t id,
                   const std::function<Payload(uint32_t hdl)> &build) override;
    Scheduler &Timers() override { return timers_; }
    void Note(const std::string &line) override;

private:
    static void OnQueue(int fd, uint32_t events, void *user);
    void Drain();
    void HandleFrame(uint32_t peer, const uint8_t *item, uint32_t len);
    void OnCreated(Endpoint at);
    void OnDeleted(Endpoint at);
    void Execute(Request req);
    void PruneClients();
    void Send(uint32_t peer, uint32_t id, uint32_t type, const std::vector<uint8_t> &payload);
    void Drop(Client &client);

    ServiceConfig config_;
    FdPoll *poll_;
    PipeQ *queue_ = nullptr;
    int queue_fd_ = -1;
    Scheduler timers_;
    ClientTable clients_;
    RadioModel radio_;
    SettingsModel settings_;
    PairingModel pairing_;
    SppModel spp_;
    FtpModel ftp_;
    unsigned long received_ = 0;
    unsigned long sent_ = 0;
};

} // namespace simd

#endif // KBT_SIMD_SERVICE_H
