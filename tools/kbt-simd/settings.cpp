/*
 * Keeps one name and one scan mode for all clients in config_. A set sends its answer first and
 * then stores the value, unless Acts says the request has no effect, in which case the old value
 * stays.
 */
#include "settings.h"

namespace simd {

void SettingsModel::OnSetName(const Request &req) {
    const std::string name = FieldText(req.As<kbt::msg::SetDevNameReq>().Str);
    const int natural = name.empty() ? BT_ERR_PARAM : BT_OK;
    link_.Answer(req, ResultPayload(req, req.Result(natural)));
    if (!req.Acts(natural)) return;
    config_.name = name;
    link_.Note("name is now \"" + name + "\"");
}

void SettingsModel::OnGetName(const Request &req) {
    const int result = req.Result(BT_OK);
    kbt::msg::GetDevNameRsp rsp{};
    rsp.Result = result;
    // With a result other than BT_OK the name goes out empty, so the stored one is not revealed.
    SetField(rsp.Name, result == BT_OK ? config_.name : std::string());
    rsp.Hdl = req.hdl;
    rsp.Ctx = req.ctx;
    link_.Answer(req, Payload::Of(rsp));
}

void SettingsModel::OnSetScanMode(const Request &req) {
    const int32_t mode = req.As<kbt::msg::SetScanModeReq>().Word;
    // Modes 0 to 3 pass; -1 and 4 both give BT_ERR_PARAM and leave the stored mode alone.
    const int natural = mode < 0 || mode > kScanModeMax ? BT_ERR_PARAM : BT_OK;
    link_.Answer(req, ResultPayload(req, req.Result(natural)));
    if (!req.Acts(natural)) return;
    config_.scan_mode = mode;
    link_.Note("scan mode is now " + std::to_string(mode));
}

void SettingsModel::OnGetScanMode(const Request &req) {
    const int result = req.Result(BT_OK);
    link_.Answer(req, Payload::Of(kbt::msg::GetScanModeRsp{
                          result, result == BT_OK ? config_.scan_mode : 0, req.hdl, req.ctx}));
}

} // namespace simd
