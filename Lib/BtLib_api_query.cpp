// Queries answered from the handle itself, without a message: the cached
// radio, SPP and transfer states, the link state (Link.h) and the version
// strings that the dispatcher keeps.
#include <cstring>

#include "ApiGuard.h"
#include "BtLibHdl.h"

namespace {

int ReadState(BtLibHdl *hdl, std::atomic<int32_t> BtLibHdl::*field) {
    if (hdl == nullptr) return 0;
    return (hdl->*field).load();
}

// Copies a version string into a caller's buffer of len bytes, which must
// hold the string and its terminator; the rest of the buffer is zeroed.
bool CopyOut(const char (&src)[KBT_VERINFO_LEN], char *buf, uint32_t len) {
    size_t n = strnlen(src, KBT_VERINFO_LEN);
    if (n >= len) return false;
    std::memset(buf, 0, len);
    std::memcpy(buf, src, n);
    return true;
}

} // namespace

extern "C" {

KBT_API int kbt_GetState(BtLibHdl *Hdl) { return ReadState(Hdl, &BtLibHdl::BtState); }
KBT_API int kbt_GetSppState(BtLibHdl *Hdl) { return ReadState(Hdl, &BtLibHdl::SppState); }
KBT_API int kbt_GetFtpState(BtLibHdl *Hdl) { return ReadState(Hdl, &BtLibHdl::FtpState); }

KBT_API BtRet kbt_GetLinkState(BtLibHdl *Hdl, int *LinkUp, uint32_t *Reconnects) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    if (LinkUp != nullptr) *LinkUp = kbt::Link_IsUp(Hdl) ? 1 : 0;
    if (Reconnects != nullptr) *Reconnects = Hdl->Reconnects.load();
    return BT_OK;
}

KBT_API BtRet kbt_SetUserPtr(BtLibHdl *Hdl, void *User) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    Hdl->UserPtr.store(User);
    return BT_OK;
}

KBT_API void *kbt_GetUserPtr(BtLibHdl *Hdl) {
    return Hdl == nullptr ? nullptr : Hdl->UserPtr.load();
}

KBT_API BtRet kbt_GetBtVerInfo(BtLibHdl *Hdl, char *Buf1, uint32_t Len1, char *Buf2,
                               uint32_t Len2) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        // Both strings are taken from one BtStateInd under the short lock of
        // the dispatcher's copy, and given out after it.
        char ver1[KBT_VERINFO_LEN];
        char ver2[KBT_VERINFO_LEN];
        {
            kbt::HdlLockGuard guard(&Hdl->VerLock);
            std::memcpy(ver1, Hdl->BtVerInfo1, sizeof ver1);
            std::memcpy(ver2, Hdl->BtVerInfo2, sizeof ver2);
        }
        // The open mode decides which of the two strings must have arrived.
        const char *required = kbt::OpenModeFlag.load() == 0 ? ver1 : ver2;
        if (required[0] == '\0') return BT_ERR_NO_INFO;
        if (Buf1 != nullptr && !CopyOut(ver1, Buf1, Len1)) return BT_ERR_BUF_SHORT;
        if (Buf2 != nullptr && !CopyOut(ver2, Buf2, Len2)) return BT_ERR_BUF_SHORT;
        return BT_OK;
    KBT_API_CATCH(BT_ERR_FAIL)
}

} // extern "C"
