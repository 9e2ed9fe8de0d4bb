#include "spp.h"

namespace simd {

SppModel::SppModel(Link &link, RadioModel &radio) : link_(link), radio_(radio) {
    radio_.OnPowerOff([this] {
        if (state_ != kSppIdle) SetState(owner_, kOk, kSppIdle);
    });
}

void SppModel::SetState(Endpoint to, int value, int state) {
    state_ = state;
    owner_ = to;
    Payload p;
    p.u32(to.hdl).i32(value).i32(state);
    link_.Notify(to, kSppStateInd, p);
}

void SppModel::OnConnect(const Request &req) {
    const std::string addr = req.read().text(0, 128);
    int natural = kOk;
    if (!radio_.IsOpen())
        natural = kErrFail;
    else if (addr.empty())
        natural = kErrParam;
    const int result = req.Result(natural);
    link_.Answer(req, ResultPayload(req, result));
    if (!req.Acts(natural)) {
        // The library does not pass the connect answer on, so the failure
        // reaches the application as a state report with the result.
        Payload p;
        p.u32(req.hdl).i32(result != kOk ? result : natural).i32(state_);
        link_.Notify(req.from(), kSppStateInd, p);
        return;
    }
    link_.Note("spp connected to \"" + addr + "\"");
    SetState(req.from(), kOk, kSppConnected);
}

void SppModel::OnStart(const Request &req) {
    const int natural = radio_.IsOpen() ? kOk : kErrFail;
    link_.Answer(req, ResultPayload(req, req.Result(natural)));
    if (!req.Acts(natural)) return;
    if (state_ == kSppConnected) {
        SetState(req.from(), kOk, kSppConnected);
        return;
    }
    SetState(req.from(), kOk, kSppListening);
    link_.Note("spp echo peer connects");
    SetState(req.from(), kOk, kSppConnected);
}

void SppModel::OnStop(const Request &req) {
    link_.Answer(req, ResultPayload(req, req.Result(kOk)));
    if (!req.Acts(kOk)) return;
    SetState(req.from(), kOk, kSppIdle);
}

void SppModel::OnSend(const Request &req) {
    const Reader r = req.read();
    const uint32_t len = r.u32(8);
    int natural = kOk;
    if (len == 0 || len > kSppDataMax || len > r.size() - 12)
        natural = kErrParam;
    else if (state_ != kSppConnected)
        natural = kErrFail;
    const int result = req.Result(natural);
    Payload rsp;
    rsp.i32(result)
        .i32(req.Acts(natural) ? static_cast<int32_t>(len) : 0)
        .u32(req.hdl)
        .u32(req.ctx);
    link_.Answer(req, rsp);
    if (!req.Acts(natural)) return;

    Payload echo;
    echo.u32(req.hdl).u32(len).raw(r.at(12), len);
    link_.Notify(req.from(), kSppDataInd, echo);
}

} // namespace simd
