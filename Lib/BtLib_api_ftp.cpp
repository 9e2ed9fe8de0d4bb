// File transfer requests: open and close, the two pushes, and the local path
// name that belongs to a remote one. Everything about the share directory
// (lookup, making, the warning, composing, staging) is ShareDir.h's; the
// pushes here split and convert the remote name, check their arguments and
// build the request.
#define KBT_LOG_MODULE "BtLib_api"

#include <cerrno>
#include <cstring>

#include "ApiGuard.h"
#include "BtLibHdl.h"
#include "Gb2312ToUtf8.h"
#include "LibLog.h"
#include "ReqArgs.h"
#include "Request.h"
#include "ShareDir.h"
#include "kfile.h"

using kbt::msg::Id;

// The helpers of the pushes write their records under the name of the
// exported function that called them (KBT_LOG_AS).

namespace {

using kbt::msg::kPathField;
constexpr uint32_t kPutDataMax = 25u * 1048576u;

// What the two pushes learn from RemotePathName before they stage anything.
struct RemoteNames {
    char dir[kPathField];  // directory part, empty when there is none
    char file[kPathField]; // file-name part as given
    char utf8[kPathField]; // file-name part in UTF-8
};

// Splits RemotePathName and converts its file name. Returns BT_OK, or the
// result the push must return, with its record written.
BtRet SplitRemotePathName(const char *func, const char *remote, RemoteNames &names) {
    std::memset(&names, 0, sizeof names);
    if (kfile_GetDirName(remote, names.dir, sizeof names.dir) == 0) {
        KBT_LOG_AS(func, KDLT_LEVEL_WARN, "No PathName,RemotePathName=%s", remote);
        names.dir[0] = '\0';
    }
    if (kfile_GetFileName(remote, names.file, sizeof names.file) == 0) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "GetFileName Error,RemotePathName=%s", remote);
        return BT_ERR_PARAM;
    }
    (void)Gb2312ToUtf8(names.file, static_cast<uint32_t>(strnlen(names.file, kPathField - 1)),
                       names.utf8, sizeof names.utf8);
    // A name whose UTF-8 form does not fit comes out empty, and the path
    // built from it would be the share directory itself.
    if (names.utf8[0] == '\0') {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "Utf8 FileName Empty,RemotePathName=%s", remote);
        return BT_ERR_PARAM;
    }
    return BT_OK;
}

// Composes the share directory and the UTF-8 name into path (at most 254
// characters). Returns BT_OK, or the push's result with its record written.
BtRet ComposeStagingPath(const char *func, const char *dir, const char *utf8,
                         char (&path)[kPathField]) {
    // The composition is bounded by 255 bytes with its zero, so a path of
    // exactly 255 characters does not fit; the last byte of path stays zero.
    std::memset(path, 0, sizeof path);
    const kbt::ComposedPath made = kbt::ShareDir_Compose(path, kPathField - 1, dir, utf8);
    if (made.whole) return BT_OK;
    const size_t u = std::strlen(utf8);
    const size_t d = std::strlen(dir);
    if (made.len > kPathField - 1) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "LocalPathName Buf insufficient,Len=%d-%d-%d",
                   static_cast<int>(u), static_cast<int>(d), static_cast<int>(kPathField));
        return BT_ERR_PARAM;
    }
    KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "Buf Too Short,Data=%s-%s-%d", dir, utf8,
               static_cast<int>(kPathField));
    return BT_ERR_FAIL;
}

// The push request for the staged file, built in its frame: the remote
// directory, the UTF-8 name (as remote and as local name) and the share
// directory.
void PushReq(const RemoteNames &names, const char *dir, kbt::Framed<kbt::msg::FtpPushReq> *frame) {
    kbt::msg::FtpPushReq &req = frame->body;
    std::memset(&req, 0, sizeof req);
    kbt::PutStr(req.RemoteDir, names.dir);
    kbt::PutStr(req.RemoteName, names.utf8);
    kbt::PutStr(req.LocalDir, dir);
    kbt::PutStr(req.LocalName, names.utf8);
}

} // namespace

extern "C" {

KBT_API BtRet kbt_FtpOpen(BtLibHdl *Hdl, const char *Name, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    const size_t name_len = kbt::StrArgLen(Name);
    if (name_len == 0) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::Framed<kbt::msg::FtpOpenReq> p{};
        kbt::PutStr(p->Str, Name, name_len);
        kbt::Request req(Hdl, Id::FtpOpen, Ctx);
        req.Send(p);
        return KBT_REQUEST_DONE(req, "FtpOpenReq,Hdl=0x%x,Name=%s,Ctx=0x%x", Hdl->HdlWord, Name,
                                Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_FtpClose(BtLibHdl *Hdl, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::Request req(Hdl, Id::FtpClose, Ctx);
        req.Send(kbt::msg::FtpCloseReq{});
        return KBT_REQUEST_DONE(req, "FtpCloseReq,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_FtpPutData(BtLibHdl *Hdl, const char *RemotePathName, const void *Data,
                             uint32_t Size, uint32_t Ctx) {
    if (Hdl == nullptr || Data == nullptr || RemotePathName == nullptr || RemotePathName[0] == '\0')
        return BT_ERR_PARAM;
    if (Size == 0 || Size > kPutDataMax) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::Request req(Hdl, Id::FtpPush, Ctx);
        const char *dir = kbt::ShareDir_ForPush();

        RemoteNames names;
        BtRet ret = SplitRemotePathName(__func__, RemotePathName, names);
        if (ret != BT_OK) return ret;
        char local_path[kPathField];
        ret = ComposeStagingPath(__func__, dir, names.utf8, local_path);
        if (ret != BT_OK) return ret;

        if (!kbt::ShareDir_StageData(dir, local_path, Data, Size)) {
            int err = errno;
            KBT_LOGE("Write Error,File=%s,Err=%d-%s", local_path, err, std::strerror(err));
            return BT_ERR_FAIL;
        }

        kbt::Framed<kbt::msg::FtpPushReq> push;
        PushReq(names, dir, &push);
        req.Send(push);
        return KBT_REQUEST_DONE(req, "FtpPushDataReq,Hdl=0x%x,LName=%s,RName=%s,Ctx=0x%x",
                                Hdl->HdlWord, local_path, RemotePathName, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_FtpPutFile(BtLibHdl *Hdl, const char *RemotePathName, const char *LocalPathName,
                             uint32_t Ctx) {
    if (Hdl == nullptr || LocalPathName == nullptr || LocalPathName[0] == '\0' ||
        RemotePathName == nullptr || RemotePathName[0] == '\0')
        return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::Request req(Hdl, Id::FtpPush, Ctx);
        const char *dir = kbt::ShareDir_ForPush();

        if (kfile_IsExist(LocalPathName) == 0) {
            KBT_LOGE("Local File Not Exist, LocalPathName=%s,RemotePathName=%s", LocalPathName,
                     RemotePathName);
            return BT_ERR_PARAM;
        }

        RemoteNames names;
        BtRet ret = SplitRemotePathName(__func__, RemotePathName, names);
        if (ret != BT_OK) return ret;

        if (IsUtf8(names.file) == 1) {
            // The file is expected in the share directory under this name
            // already (see kbt_FtpGetLocalPathName); nothing there is touched.
            KBT_LOGW("File name is already Utf8, No Need to SoftLink");
        } else {
            char link_path[kPathField];
            ret = ComposeStagingPath(__func__, dir, names.utf8, link_path);
            if (ret != BT_OK) return ret;

            // A relative LocalPathName is resolved from the working
            // directory, as the existence test above saw it.
            if (!kbt::ShareDir_StageLink(dir, link_path, LocalPathName)) {
                KBT_LOGE("Local SoftLinkFile Not Exist, File=%s", link_path);
                return BT_ERR_PARAM;
            }
        }

        kbt::Framed<kbt::msg::FtpPushReq> push;
        PushReq(names, dir, &push);
        req.Send(push);
        return KBT_REQUEST_DONE(req, "FtpPushFileReq,Hdl=0x%x,LName=%s,RName=%s,Ctx=0x%x",
                                Hdl->HdlWord, RemotePathName, names.utf8, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API char *kbt_FtpGetLocalPathName(const char *RemotePathName, char *buf, int32_t len) {
    // A negative size is refused like 0, before anything touches buf.
    if (len <= 0 || buf == nullptr || RemotePathName == nullptr) return nullptr;
    KBT_API_TRY
        char file[kPathField] = {};
        if (kfile_GetFileName(RemotePathName, file, sizeof file) == 0) {
            KBT_LOGE("GetFileName Error,RemotePathName=%s", RemotePathName);
            return nullptr;
        }

        // The composition is bounded by len - 1 bytes with its zero: the last
        // byte of buf is never used, a path fits with at most len - 2
        // characters, and a longer one is left cut and refused.
        const size_t size = static_cast<size_t>(len);
        std::memset(buf, 0, size);
        if (!kbt::ShareDir_Compose(buf, size - 1, kbt_GetFTPLocalDir(), file).whole) return nullptr;
        return buf;
    KBT_API_CATCH(nullptr)
}

} // extern "C"
