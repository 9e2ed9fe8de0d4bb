#include "settings.h"

namespace simd {

void SettingsModel::OnSetName(const Request &req) {
    const std::string name = req.read().text(0, 128);
    const int natural = name.empty() ? BT_ERR_PARAM : BT_OK;
    link_.Answer(req, ResultPayload(req, req.Result(natural)));
    if (!req.Acts(natural)) return;
    config_.name = name;
    link_.Note("name is now \"" + name + "\"");
}

void SettingsModel::OnGetName(const Request &req) {
    const int result = req.Result(BT_OK);
    Payload p;
    p.i32(result)
        .text(result == BT_OK ? config_.name : std::string(), 128)
        .u32(req.hdl)
        .u32(req.ctx);
    link_.Answer(req, p);
}

void SettingsModel::OnSetScanMode(const Request &req) {
    const int32_t mode = req.read().i32(0);
    const int natural = mode < 0 || mode > kScanModeMax ? BT_ERR_PARAM : BT_OK;
    link_.Answer(req, ResultPayload(req, req.Result(natural)));
    if (!req.Acts(natural)) return;
    config_.scan_mode = mode;
    link_.Note("scan mode is now " + std::to_string(mode));
}

void SettingsModel::OnGetScanMode(const Request &req) {
    const int result = req.Result(BT_OK);
    Payload p;
    p.i32(result).i32(result == BT_OK ? config_.scan_mode : 0).u32(req.hdl).u32(req.ctx);
    link_.Answer(req, p);
}

} // namespace simd
