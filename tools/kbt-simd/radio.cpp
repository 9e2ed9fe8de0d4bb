#include "radio.h"

namespace simd {

RadioModel::RadioModel(Link &link, RadioConfig config)
    : link_(link), config_(std::move(config)), open_(config_.start_open) {}

Payload RadioModel::StateInd(uint32_t hdl, int state) const {
    kbt::msg::BtStateInd ind{};
    ind.Hdl = hdl;
    // The version strings travel with the open state only; the library
    // keeps them from that message.
    SetField(ind.VerInfo1, state == kRadioOn ? config_.version1 : std::string());
    SetField(ind.VerInfo2, state == kRadioOn ? config_.version2 : std::string());
    ind.Value = 0;
    ind.BtState = state;
    return Payload::Of(ind);
}

void RadioModel::OnOpen(const Request &req) {
    const auto open = req.As<kbt::msg::OpenBtReq>();
    const int32_t power = open.PowerPort;
    const int32_t reset = open.RstPort;
    // Without a power line the module cannot be switched on.
    const int natural = power == 255 ? BT_ERR_PARAM : BT_OK;
    const int result = req.Result(natural);

    kbt::msg::OpenBtRsp rsp{};
    rsp.Result = result;
    rsp.OpenModeFlag = config_.open_mode;
    rsp.Hdl = req.hdl;
    rsp.Ctx = req.ctx;
    link_.Answer(req, Payload::Of(rsp));
    if (!req.Acts(natural)) return;

    open_ = true;
    link_.Note("radio open power=" + std::to_string(power) + " reset=" + std::to_string(reset));
    // The radio is shared by every application, so all of them hear of it.
    link_.NotifyAll(req.from(), Word(Id::BtState),
                    [this](uint32_t hdl) { return StateInd(hdl, kRadioOn); });
}

void RadioModel::OnClose(const Request &req) {
    const int result = req.Result(BT_OK);
    link_.Answer(req, ResultPayload(req, result));
    if (!req.Acts(BT_OK)) return;

    const bool was_open = open_;
    open_ = false;
    if (was_open) {
        link_.Note("radio closed");
        for (const auto &fn : power_off_)
            fn();
    }
    link_.NotifyAll(req.from(), Word(Id::BtState),
                    [this](uint32_t hdl) { return StateInd(hdl, kRadioOff); });
}

} // namespace simd
