// The SPP channel. The remote end is an echo peer: every block sent on a
// connected channel comes back to its sender as SppDataInd.
//   SppConnectReq: connects at once (SppStateInd state 2).
//   SppStartReq:   opens the channel for a remote (state 1), and the echo
//                  peer connects right after (state 2).
//   SppStopReq:    closes it (state 0).
// SppStateInd's Value is the result of the step that changed the state.
#ifndef KBT_SIMD_SPP_H
#define KBT_SIMD_SPP_H

#include <string>

#include "link.h"
#include "radio.h"

namespace simd {

constexpr int kSppIdle = 0;
constexpr int kSppListening = 1;
constexpr int kSppConnected = 2;
using kbt::msg::kSppDataMax;

class SppModel {
public:
    SppModel(Link &link, RadioModel &radio);
    void OnConnect(const Request &req); // SppConnectReq
    void OnStart(const Request &req);   // SppStartReq
    void OnStop(const Request &req);    // SppStopReq
    void OnSend(const Request &req);    // SppSendReq

private:
    void SetState(Endpoint to, int value, int state);
    Link &link_;
    RadioModel &radio_;
    int state_ = kSppIdle;
    // The client that last changed the channel hears of its state.
    Endpoint owner_;
};

} // namespace simd

#endif // KBT_SIMD_SPP_H
