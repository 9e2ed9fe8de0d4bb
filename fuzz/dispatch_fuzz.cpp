// A received item, as arbitrary bytes, handed to the dispatcher of a handle
// with every slot installed. The slots read everything a pointer lets them
// reach (strings and blocks up to their terminator, SPP data up to Len), so
// a field that leads past the receive buffer shows up as an overflow.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "BtLib.h"
#include "BtLibHdl.h"
#include "HdlRegistry.h"

namespace {

volatile size_t g_sink;

void Touch(const void *p) {
    if (p != nullptr) g_sink += std::strlen(static_cast<const char *>(p));
}
void TouchN(const void *p, int len) {
    const auto *b = static_cast<const unsigned char *>(p);
    for (int i = 0; i < len; ++i)
        g_sink += b[i];
}

size_t U(int v) { return static_cast<size_t>(static_cast<unsigned>(v)); }

void R(BtLibHdl *, int r, uint32_t c) { g_sink += U(r) + c; }

SysCallback Table() {
    SysCallback cb;
    std::memset(&cb, 0, sizeof cb);
    cb.Size = sizeof cb;
    cb.BtStateCb = [](BtLibHdl *, int v, int s, uint32_t z) { g_sink += U(v) + U(s) + z; };
    cb.PortCtrlCb = [](BtLibHdl *, int p, int l, uint32_t c) { g_sink += U(p) + U(l) + c; };
    cb.OpenBtCb = cb.CloseBtCb = cb.PairActiveCb = cb.PairConfirmCb = cb.DelPairRecordCb = R;
    cb.SetDevNameCb = cb.SetScanModeCb = cb.SppStartCb = cb.SppStopCb = R;
    cb.FtpOpenCb = cb.FtpCloseCb = cb.FtpPushCb = R;
    cb.PairStatusCb = [](BtLibHdl *, int, const void *b) { Touch(b); };
    cb.PairInfoCb = [](BtLibHdl *, const void *a, const void *b) {
        Touch(a);
        Touch(b);
    };
    cb.GetPairRecordCb = [](int, const void *r, BtLibHdl *, int, uint32_t) { Touch(r); };
    cb.GetDevNameCb = [](BtLibHdl *, const char *n, int, uint32_t) { Touch(n); };
    cb.GetScanModeCb = [](BtLibHdl *, int r, int m, uint32_t c) { g_sink += U(r) + U(m) + c; };
    cb.SppStateCb = cb.FtpStateCb = [](BtLibHdl *, int v, int s) { g_sink += U(v) + U(s); };
    cb.SppDataCb = [](BtLibHdl *, const void *d, int len) { TouchN(d, len); };
    cb.SppSendCb = [](BtLibHdl *, int r, int v, uint32_t c) { g_sink += U(r) + U(v) + c; };
    return cb;
}

BtLibHdl *Handle() {
    static BtLibHdl *hdl = [] {
        auto *h = static_cast<BtLibHdl *>(std::calloc(1, sizeof(BtLibHdl)));
        h->PowerPort = h->RstPort = BT_PORT_NONE;
        h->Callbacks = Table();
        kbt::HdlLock_Init(&h->HdlLock);
        h->HdlWord = kbt::HdlRegistry_Add(h);
        return h;
    }();
    return hdl;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) size = 4096;
    // The dispatcher's contract: the buffer is zero beyond the frame.
    alignas(8) unsigned char buf[KBT_RX_BUF] = {};
    std::memcpy(buf, data, size);
    BtLib_DispatchFrame(Handle(), buf, static_cast<uint32_t>(size));
    return 0;
}
