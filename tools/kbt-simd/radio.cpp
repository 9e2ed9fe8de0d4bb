#include "radio.h"

namespace simd {

RadioModel::RadioModel(Link &link, RadioConfig config)
    : link_(link), config_(std::move(config)), open_(config_.start_open) {}

Payload RadioModel::StateInd(uint32_t hdl, int state) const {
    Payload p;
    p.u32(hdl);
    // The version strings travel with the open state only; the library
    // keeps them from that message.
    p.text(state == kRadioOn ? config_.version1 : std::string(), 256);
    p.text(state == kRadioOn ? config_.version2 : std::string(), 256);
    p.i32(0).i32(state);
    return p;
}

void RadioModel::OnOpen(const Request &req) {
    const Reader r = req.read();
    const int32_t power = r.i32(0);
    const int32_t reset = r.i32(4);
    // Without a power line the module cannot be switched on.
    const int natural = power == 255 ? BT_ERR_PARAM : BT_OK;
    const int result = req.Result(natural);

    Payload rsp;
    rsp.i32(result).i32(config_.open_mode).zeros(8).u32(req.hdl).u32(req.ctx);
    link_.Answer(req, rsp);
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
