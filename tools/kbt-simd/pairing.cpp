/*
 * Answers the four pairing requests and keeps the list of paired devices, oldest first. Handlers
 * that change something judge the request, send the answer, and go on only if Acts agrees, so the
 * client gets its answer before any notification. No pairing in progress is remembered: the
 * confirmation names its device again.
 */
#include "pairing.h"

#include <algorithm>
#include <cstdio>

namespace simd {

// Given 18 initial records, the first two are dropped and the last 16 stay. Duplicates are kept
// here, unlike in OnConfirm.
PairingModel::PairingModel(Link &link, const RadioModel &radio, std::vector<std::string> records)
    : link_(link), radio_(radio) {
    for (auto &r : records) {
        if (records_.size() == kMaxPairRecords) records_.pop_front();
        records_.push_back(std::move(r));
    }
}

std::string PairingModel::Passkey(const std::string &device) {
    // FNV-1a over the device text, shown as six digits.
    uint32_t h = 2166136261u;
    for (unsigned char c : device)
        h = (h ^ c) * 16777619u;
    // Six digits and the terminator fit. Padding keeps small values at full width: a remainder of
    // 42 reads "000042".
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(h % 1000000u));
    return buf;
}

void PairingModel::Status(Endpoint to, int value, const std::string &device) {
    // The block behind the fixed part carries the device text.
    Payload p = Payload::Of(kbt::msg::PairStatusInd{to.hdl, value});
    p.text(device, kbt::msg::kStrField);
    link_.Notify(to, Word(Id::PairStatus), p);
}

void PairingModel::OnActivePair(const Request &req) {
    const std::string device = FieldText(req.As<kbt::msg::PairActiveReq>().Str);
    int natural = BT_OK;
    if (!radio_.IsOpen())
        natural = BT_ERR_FAIL;
    else if (device.empty())
        natural = BT_ERR_PARAM;
    link_.Answer(req, ResultPayload(req, req.Result(natural)));
    // A rule can force an ok answer while the radio is closed; Acts still fails then, as the
    // model's own verdict was not BT_OK.
    if (!req.Acts(natural)) return;

    // The remote device answers at once and asks the user to compare a
    // passkey; the application confirms with PairConfirmReq.
    Status(req.from(), kPairWaitConfirm, device);
    // Block 1 names the device, block 2 (behind the fixed part) the passkey.
    kbt::msg::PairInfoInd ind{};
    ind.Hdl = req.hdl;
    SetField(ind.Block1, device);
    Payload info = Payload::Of(ind);
    info.text(Passkey(device), kbt::msg::kStrField);
    link_.Notify(req.from(), Word(Id::PairInfo), info);
}

void PairingModel::OnConfirm(const Request &req) {
    const auto confirm = req.As<kbt::msg::PairConfirmReq>();
    const int32_t answer = confirm.Word;
    const std::string device = FieldText(confirm.Str);
    int natural = BT_OK;
    if (!radio_.IsOpen())
        natural = BT_ERR_FAIL;
    else if (device.empty())
        natural = BT_ERR_PARAM;
    link_.Answer(req, ResultPayload(req, req.Result(natural)));
    if (!req.Acts(natural)) return;

    // Any value but 1 counts as a refusal and leaves the records alone.
    if (answer != 1) {
        link_.Note("pairing with \"" + device + "\" refused");
        Status(req.from(), kPairRefused, device);
        return;
    }
    // A device already listed keeps its place and pushes nothing out, yet the client is still told
    // that pairing is done.
    if (std::find(records_.begin(), records_.end(), device) == records_.end()) {
        if (records_.size() == kMaxPairRecords) records_.pop_front();
        records_.push_back(device);
    }
    link_.Note("paired with \"" + device + "\" (records=" + std::to_string(records_.size()) + ")");
    Status(req.from(), kPairDone, device);
}

void PairingModel::OnGetRecords(const Request &req) {
    const int result = req.Result(BT_OK);
    // One record per line, in index order, zero-terminated.
    std::string text;
    if (result == BT_OK)
        for (const auto &rec : records_)
            text += rec + "\n";
    // Records "A" and "B" give the count 2 and the text "A\nB\n" plus a zero byte; a forced
    // failure gives 0 and just the zero byte.
    Payload p = Payload::Of(kbt::msg::GetPairRecordRsp{
        result, req.hdl, req.ctx, result == BT_OK ? static_cast<int32_t>(records_.size()) : 0});
    p.raw(text.data(), text.size()).zeros(1);
    link_.Answer(req, p);
}

void PairingModel::OnDelRecord(const Request &req) {
    const int32_t index = req.As<kbt::msg::DelPairRecordReq>().Word;
    const bool valid = index >= 0 && static_cast<size_t>(index) < records_.size();
    const int natural = valid ? BT_OK : BT_ERR_PARAM;
    link_.Answer(req, ResultPayload(req, req.Result(natural)));
    if (!req.Acts(natural)) return;
    const std::string gone = records_[static_cast<size_t>(index)];
    // Later records move down by one, so a client deleting several by index must allow for the
    // shift.
    records_.erase(records_.begin() + index);
    link_.Note("pair record " + std::to_string(index) + " \"" + gone +
               "\" deleted (records=" + std::to_string(records_.size()) + ")");
}

} // namespace simd
