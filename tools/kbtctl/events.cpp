/*
 * Turns the library's callbacks into printed events. A callback builds a Line of named fields,
 * marks a handle that is not the session's own, and in most cases passes the line to Report, which
 * tells the session of the arrival and then prints. Callbacks that bring data a command may want
 * store it in the session before they announce the arrival. PortCtrl and FtpState print by their
 * own paths. The functions share g_session and check it for null before using it; CallbackTable
 * puts them all into the table for the library.
 */
#include "events.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BtMsg.h"
#include "output.h"
#include "session.h"

namespace kbtctl {
namespace {

namespace msg = kbt::msg;

// The most bytes a field that runs to the end of the frame can hold, behind
// the fixed part T of its message.
template <class T> constexpr size_t TailMax() { return msg::kPayloadMax - sizeof(T); }
// Bytes of SPP data shown on a readable line.
constexpr size_t kShowMax = 64;

// Copies up to the first zero byte or max bytes, whichever comes first, so a field without a
// terminator is not read past its bound. Null gives an empty string.
std::string Text(const void *p, size_t max) {
    if (p == nullptr) return {};
    const char *s = static_cast<const char *>(p);
    return std::string(s, strnlen(s, max));
}

// The handle of a callback is kbtctl's own nearly always; anything else is
// shown: "null" when the service named no live handle.
void AddHdl(Line &line, BtLibHdl *hdl) {
    if (g_session != nullptr && hdl == g_session->hdl()) return;
    line.Str("hdl", hdl == nullptr ? "null" : "other");
}

// has_ctx tells a real context of 0 from an event that carries none; callers without one pass
// false and 0. Without a session the line is dropped.
void Report(Line &line, const char *slot, bool has_ctx, uint32_t ctx, int result) {
    if (g_session == nullptr) return;
    // Known before the line prints, so that a prompt drawn again after it
    // shows the new state.
    g_session->Arrived(slot, has_ctx, ctx, result);
    g_session->out().Emit(line);
}

void ResultSlot(const char *slot, BtLibHdl *hdl, int result, uint32_t ctx) {
    Line line(slot);
    line.Result("result", result).Int("ctx", ctx);
    AddHdl(line, hdl);
    Report(line, slot, true, ctx, result);
}

// The name serves twice: SppStart defines SppStartCb and is also the slot string given to the line
// and the session, so renaming an entry changes the printed event too.
#define KBTCTL_RESULT_SLOT(name)                                                                   \
    void name##Cb(BtLibHdl *hdl, int result, uint32_t ctx) { ResultSlot(#name, hdl, result, ctx); }
KBTCTL_RESULT_SLOT(OpenBt)
KBTCTL_RESULT_SLOT(CloseBt)
KBTCTL_RESULT_SLOT(PairActive)
KBTCTL_RESULT_SLOT(PairConfirm)
KBTCTL_RESULT_SLOT(DelPairRecord)
KBTCTL_RESULT_SLOT(SetDevName)
KBTCTL_RESULT_SLOT(SetScanMode)
KBTCTL_RESULT_SLOT(SppStart)
KBTCTL_RESULT_SLOT(SppStop)
KBTCTL_RESULT_SLOT(FtpOpen)
KBTCTL_RESULT_SLOT(FtpClose)
KBTCTL_RESULT_SLOT(FtpPush)
#undef KBTCTL_RESULT_SLOT

void BtStateCb(BtLibHdl *hdl, int value, int state, uint32_t) {
    Line line("BtState");
    line.Int("state", state).Int("value", value);
    AddHdl(line, hdl);
    Report(line, "BtState", false, 0, value);
}

void PortCtrlCb(BtLibHdl *hdl, int port, int level, uint32_t ctx) {
    // kbt_Open calls this with the handle's lock held: print only.
    Line line("PortCtrl");
    line.Int("port", port).Int("level", level).Int("ctx", ctx);
    AddHdl(line, hdl);
    // This text replaces the field list in readable output, so ctx and the handle mark then appear
    // in JSON only.
    line.Readable("port " + std::to_string(port) + " -> " + std::to_string(level));
    // Emit is called directly, not through Report, so that the session's Arrived does not run
    // under the handle's lock.
    if (g_session != nullptr) g_session->out().Emit(line);
}

void PairStatusCb(BtLibHdl *hdl, int value, const void *block) {
    Line line("PairStatus");
    line.Int("value", value).Str("block", Text(block, TailMax<msg::PairStatusInd>()));
    AddHdl(line, hdl);
    Report(line, "PairStatus", false, 0, value);
}

void PairInfoCb(BtLibHdl *hdl, const void *block1, const void *block2) {
    Line line("PairInfo");
    line.Str("block1", Text(block1, sizeof(msg::PairInfoInd::Block1)))
        .Str("block2", Text(block2, TailMax<msg::PairInfoInd>()));
    AddHdl(line, hdl);
    Report(line, "PairInfo", false, 0, 0);
}

// The records text split into its lines (one record per line; a last line
// without its line feed counts too).
std::vector<std::string> RecordList(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string rec = text.substr(start, end - start);
        // The carriage return goes first, so that a line holding nothing else counts as empty and
        // is dropped: "a\r\n\r\nb" gives "a" and "b".
        if (!rec.empty() && rec.back() == '\r') rec.pop_back();
        if (!rec.empty()) out.push_back(rec);
        start = end + 1;
    }
    return out;
}

void GetPairRecordCb(int value, const void *records, BtLibHdl *hdl, int result, uint32_t ctx) {
    Line line("GetPairRecord");
    std::vector<std::string> list = RecordList(Text(records, TailMax<msg::GetPairRecordRsp>()));
    // count is the number the callback was given, not the size of the list, which leaves out blank
    // lines. List copies the records, so it has to come before the move below.
    line.Result("result", result).Int("count", value).List("records", list);
    if (g_session != nullptr) g_session->KeepRecords(std::move(list));
    line.Int("ctx", ctx);
    AddHdl(line, hdl);
    Report(line, "GetPairRecord", true, ctx, result);
}

void GetDevNameCb(BtLibHdl *hdl, const char *name, int result, uint32_t ctx) {
    Line line("GetDevName");
    const std::string text = Text(name, sizeof(msg::GetDevNameRsp::Name));
    line.Result("result", result).Str("name", text).Int("ctx", ctx);
    // Stored before Report announces the arrival, so that code acting on the arrival finds the
    // name already there. It is stored whatever the result says.
    if (g_session != nullptr) g_session->KeepName(text);
    AddHdl(line, hdl);
    Report(line, "GetDevName", true, ctx, result);
}

void GetScanModeCb(BtLibHdl *hdl, int result, int mode, uint32_t ctx) {
    Line line("GetScanMode");
    line.Result("result", result).Int("mode", mode).Int("ctx", ctx);
    if (g_session != nullptr) g_session->KeepScanMode(mode);
    AddHdl(line, hdl);
    Report(line, "GetScanMode", true, ctx, result);
}

void SppStateCb(BtLibHdl *hdl, int value, int state) {
    Line line("SppState");
    line.Int("state", state).Int("value", value);
    AddHdl(line, hdl);
    Report(line, "SppState", false, 0, value);
}

void SppDataCb(BtLibHdl *hdl, const void *data, int len) {
    // Null data or a length of zero or less counts as no bytes; the len field still shows the
    // length as received.
    const size_t n = data != nullptr && len > 0 ? static_cast<size_t>(len) : 0;
    const std::string bytes(static_cast<const char *>(data), n);
    Line line("SppData");
    line.Int("len", len);
    std::string hex;
    hex.reserve(2 * n);
    // The unsigned type matters: a negative char would index outside digits. The high half comes
    // first, so byte 0x4a gives "4a".
    for (unsigned char c : bytes) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    line.Str("text", bytes).Str("hex", hex);
    AddHdl(line, hdl);
    if (g_session != nullptr && !g_session->out().json()) {
        // The cut is made before quoting, so escapes can make the shown text longer than 64
        // characters. For 100 bytes, 64 are shown with "..." behind the closing quote, and len
        // still says 100.
        std::string shown = QuoteText(bytes.substr(0, kShowMax));
        if (n > kShowMax) shown += "...";
        line.Readable("SppData: len=" + std::to_string(len) + " data=" + shown);
    }
    Report(line, "SppData", false, 0, 0);
}

void SppSendCb(BtLibHdl *hdl, int result, int value, uint32_t ctx) {
    Line line("SppSend");
    line.Result("result", result).Int("value", value).Int("ctx", ctx);
    AddHdl(line, hdl);
    Report(line, "SppSend", true, ctx, result);
}

void FtpStateCb(BtLibHdl *hdl, int value, int state) {
    Line line("FtpState");
    line.Int("state", state).Int("value", value);
    AddHdl(line, hdl);
    if (g_session == nullptr) return;
    g_session->KeepFtpState(state);
    // State 2 with a percentage is a push under way (the service's reports).
    if (state == 2) {
        // Redraws the bar on a terminal; in JSON mode or with redirected output the line is
        // printed as an ordinary event.
        g_session->out().Progress(line, value);
    } else {
        // The last report under way may have stopped short of 100, so a bar still open is filled
        // before Emit ends it with a line feed.
        if (value == 100) g_session->out().CompleteBar();
        g_session->out().Emit(line);
    }
    // Comes after the printing here, the reverse of Report; the state itself was stored above and
    // is there by now.
    g_session->Arrived("FtpState", false, 0, value);
}

} // namespace

SysCallback CallbackTable() {
    SysCallback cb;
    // Has to come before the assignments, which it would otherwise wipe; a slot not set below
    // stays a null pointer.
    std::memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    cb.BtStateCb = BtStateCb;
    cb.PortCtrlCb = PortCtrlCb;
    cb.OpenBtCb = OpenBtCb;
    cb.CloseBtCb = CloseBtCb;
    cb.PairActiveCb = PairActiveCb;
    cb.PairStatusCb = PairStatusCb;
    cb.PairInfoCb = PairInfoCb;
    cb.PairConfirmCb = PairConfirmCb;
    cb.GetPairRecordCb = GetPairRecordCb;
    cb.DelPairRecordCb = DelPairRecordCb;
    cb.SetDevNameCb = SetDevNameCb;
    cb.GetDevNameCb = GetDevNameCb;
    cb.SetScanModeCb = SetScanModeCb;
    cb.GetScanModeCb = GetScanModeCb;
    cb.SppStateCb = SppStateCb;
    cb.SppDataCb = SppDataCb;
    cb.SppStartCb = SppStartCb;
    cb.SppStopCb = SppStopCb;
    cb.SppSendCb = SppSendCb;
    cb.FtpOpenCb = FtpOpenCb;
    cb.FtpCloseCb = FtpCloseCb;
    cb.FtpPushCb = FtpPushCb;
    cb.FtpStateCb = FtpStateCb;
    return cb;
}

} // namespace kbtctl
