/*
 * Models a single SPP channel whose state is shared by all clients. Each request first gets its
 * answer; if it acts, a state report or the echoed data follows. State changes go through
 * SetState, which also makes the notified client the owner, the one told when the radio powers
 * off.
 */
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
    link_.Notify(to, Word(Id::SppState), Payload::Of(kbt::msg::StateInd{to.hdl, value, state}));
}

void SppModel::OnConnect(const Request &req) {
    const std::string addr = FieldText(req.As<kbt::msg::SppConnectReq>().Str);
    // A closed radio is reported before an empty address when both apply.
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
        link_.Notify(
            req.from(), Word(Id::SppState),
            Payload::Of(kbt::msg::StateInd{req.hdl, result != BT_OK ? result : natural, state_}));
        return;
    }
    link_.Note("spp connected to \"" + addr + "\"");
    SetState(req.from(), BT_OK, kSppConnected);
}

void SppModel::OnStart(const Request &req) {
    const int natural = radio_.IsOpen() ? BT_OK : BT_ERR_FAIL;
    link_.Answer(req, ResultPayload(req, req.Result(natural)));
    if (!req.Acts(natural)) return;
    // An already connected channel skips the listening step, but the requester becomes its owner.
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
    const uint32_t len = req.As<kbt::msg::SppSendReq>().Len;
    constexpr size_t kFixed = kbt::msg::kSppSendFixed;
    int natural = BT_OK;
    // Len must fit the bytes that follow the fixed part: 10 with only 8 present is refused.
    if (len == 0 || len > kSppDataMax || len > r.size() - kFixed)
        natural = BT_ERR_PARAM;
    else if (state_ != kSppConnected)
        natural = BT_ERR_FAIL;
    const int result = req.Result(natural);
    link_.Answer(req,
                 Payload::Of(kbt::msg::SppSendRsp{
                     result, req.Acts(natural) ? static_cast<int32_t>(len) : 0, req.hdl, req.ctx}));
    if (!req.Acts(natural)) return;

    Payload echo = Payload::Of(kbt::msg::SppDataInd{req.hdl, static_cast<int32_t>(len)});
    echo.raw(r.at(kFixed), len);
    // The echo goes to the sender, which need not be the owner.
    link_.Notify(req.from(), Word(Id::SppData), echo);
}

} // namespace simd
