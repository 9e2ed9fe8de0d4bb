#include "spp.h"

namespace simd {

SppModel::SppModel(Link &link, RadioModel &radio) : link_(link), radio_(radio) {
    radio_.OnPowerOff([this] {
        if (state_ != kSppIdle) SetState(owner_, BT_OK, kSppIdle);
    });
}

void SppModel::SetState(Endpoint to, int value, int state) {
    state_ = state;
    owner_ = to;
    Payload p;
    p.u32(to.hdl).i32(value).i32(state);
    link_.Notify(to, Word(Id::SppState), p);
}

void SppModel::OnConnect(const Request &req) {
    const std::string addr = req.read().text(0, 128);
    int natural = BT_OK;
    if (!radio_.IsOpen())
        natural = BT_ERR_FAIL;
    else if (addr.empty())
        natural = BT_ERR_PARAM;
    const int result = req.Result(natural);
    link_.Answer(req, ResultPayload(req, result));
    if (!req.Acts(natural)) {
        // The library does not pass the connect answer on, so the failure
        // reaches the application as a state report with the result.
        Payload p;
        p.u32(req.hdl).i32(result != BT_OK ? result : natural).i32(state_);
        link_.Notify(req.from(), Word(Id::SppState), p);
        return;
    }
    link_.Note("spp connected to \"" + addr + "\"");
    SetState(req.from(), BT_OK, kSppConnected);
}

void SppModel::OnStart(const Request &req) {
    const int natural = radio_.IsOpen() ? BT_OK : BT_ERR_FAIL;
    link_.Answer(req, ResultPayload(req, req.Result(natural)));
    if (!req.Acts(natural)) return;
    if (state_ == kSppConnected) {
        SetState(req.from(), BT_OK, kSppConnected);
        return;
    }
    SetState(req.from(), BT_OK, kSppListening);
    link_.Note("spp echo peer connects");
    SetState(req.from(), BT_OK, kSppConnected);
}

void SppModel::OnStop(const Request &req) {
    link_.Answer(req, ResultPayload(req, req.Result(BT_OK)));
    if (!req.Acts(BT_OK)) return;
    SetState(req.from(), BT_OK, kSppIdle);
}

void SppModel::OnSend(const Request &req) {
    const Reader r = req.read();
    const uint32_t len = r.u32(8);
    int natural = BT_OK;
    if (len == 0 || len > kSppDataMax || len > r.size() - 12)
        natural = BT_ERR_PARAM;
    else if (state_ != kSppConnected)
        natural = BT_ERR_FAIL;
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
    link_.Notify(req.from(), Word(Id::SppData), echo);
}

} // namespace simd
