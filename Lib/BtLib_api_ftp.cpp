// File transfer requests: open and close, the two pushes, and the local path
// name that belongs to a remote one.
#define KBT_LOG_MODULE "BtLib_api"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ApiGuard.h"
#include "BtLibHdl.h"
#include "Gb2312ToUtf8.h"
#include "LibLog.h"
#include "ReqArgs.h"
#include "Request.h"
#include "ShareDirCheck.h"
#include "ShareLink.h"
#include "kfile.h"
#include "sys.h"

using kbt::msg::Id;

// The helpers of the pushes write their records under the name of the
// exported function that called them (KBT_LOG_AS).

namespace {

using kbt::msg::kPathField;
constexpr uint32_t kPutDataMax = 25u * 1048576u;

// Serialises the staging of entries in the share directory across handles.
// HdlLock orders the pushes of one handle only; two handles that stage the
// same name would otherwise interleave remove, write and link, so that one
// push fails on the other's fresh entry or, for a link, silently sends the
// other's file. Taken after HdlLock and released before the send, it is
// never held while a handle lock is being acquired.
std::mutex StagingMutex;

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
    std::memset(path, 0, sizeof path);
    const size_t u = std::strlen(utf8);
    const size_t d = std::strlen(dir);
    if (u + d > kPathField - 1) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "LocalPathName Buf insufficient,Len=%d-%d-%d",
                   static_cast<int>(u), static_cast<int>(d), static_cast<int>(kPathField));
        return BT_ERR_PARAM;
    }
    // The composition is bounded by 255 bytes with its zero, so a path of
    // exactly 255 characters does not fit.
    if (u + d > kPathField - 2) {
        KBT_LOG_AS(func, KDLT_LEVEL_ERROR, "Buf Too Short,Data=%s-%s-%d", dir, utf8,
                   static_cast<int>(kPathField));
        return BT_ERR_FAIL;
    }
    std::memcpy(path, dir, d);
    std::memcpy(path + d, utf8, u);
    return BT_OK;
}

// The push request for the staged file: the remote directory, the UTF-8
// name (as remote and as local name) and the share directory.
kbt::msg::FtpPushReq PushReq(const RemoteNames &names, const char *dir) {
    kbt::msg::FtpPushReq req;
    std::memset(&req, 0, sizeof req);
    kbt::PutStr(req.RemoteDir, names.dir);
    kbt::PutStr(req.RemoteName, names.utf8);
    kbt::PutStr(req.LocalDir, dir);
    kbt::PutStr(req.LocalName, names.utf8);
    return req;
}

} // namespace

extern "C" {

KBT_API BtRet kbt_FtpOpen(BtLibHdl *Hdl, const char *Name, uint32_t Ctx) {
    if (Hdl == nullptr || !kbt::StrArgOk(Name)) return BT_ERR_PARAM;
    KBT_API_TRY
        kbt::msg::FtpOpenReq p{};
        kbt::PutStr(p.Str, Name);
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
        // One lookup per push, so every step of it sees the same directory.
        const char *dir = kbt_GetFTPLocalDir();
        kbt_EnsureFTPLocalDir(dir);
        kbt::ShareDir_WarnIfExposed(dir);

        RemoteNames names;
        BtRet ret = SplitRemotePathName(__func__, RemotePathName, names);
        if (ret != BT_OK) return ret;
        char local_path[kPathField];
        ret = ComposeStagingPath(__func__, dir, names.utf8, local_path);
        if (ret != BT_OK) return ret;

        {
            std::lock_guard<std::mutex> staging(StagingMutex);
            // kfile_Write makes a new file only and never writes through a link,
            // so whatever stands at the path (a dangling link included) goes
            // first when the write finds it, and a share directory found missing
            // is made again. The data goes from the caller's buffer straight
            // into the file.
            int staged = kfile_Write(local_path, Data, Size, 0, 0, 0, 0, 1);
            if (staged == 0 && errno == EEXIST) {
                if (kfile_Remove(local_path, 1) != 0)
                    staged = kfile_Write(local_path, Data, Size, 0, 0, 0, 0, 1);
                else
                    errno = EEXIST;
            }
            if (staged == 0 && errno == ENOENT && kbt_RemakeFTPLocalDir(dir) != 0)
                staged = kfile_Write(local_path, Data, Size, 0, 0, 0, 0, 1);
            if (staged == 0) {
                int err = errno;
                KBT_LOGE("Write Error,File=%s,Err=%d-%s", local_path, err, std::strerror(err));
                return BT_ERR_FAIL;
            }
        }

        req.Send(PushReq(names, dir));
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
        const char *dir = kbt_GetFTPLocalDir();
        (void)kfile_CreateMultiLevelDir(dir);
        kbt::ShareDir_WarnIfExposed(dir);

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

            std::lock_guard<std::mutex> staging(StagingMutex);
            // Only an old link is replaced, and only by one that leads to the
            // file; a file or directory that stands at the path stays, and the
            // link is then not made. A relative LocalPathName is resolved from
            // the working directory, as the existence test above saw it.
            const kbt::ShareLinkResult made = kbt::ShareLink_Put(link_path, LocalPathName);
            ::sync();
            if (!kbt::ShareLink_Usable(made) || kfile_IsExist(link_path) == 0) {
                KBT_LOGE("Local SoftLinkFile Not Exist, File=%s", link_path);
                return BT_ERR_PARAM;
            }
        }

        req.Send(PushReq(names, dir));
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

        const size_t size = static_cast<size_t>(len);
        std::memset(buf, 0, size);
        // The composition is bounded by len - 1 bytes with its zero: the last
        // byte of buf is never used, a path fits with at most len - 2
        // characters, and a longer one is left cut and refused.
        const char *dir = kbt_GetFTPLocalDir();
        const size_t d = std::strlen(dir);
        const size_t f = std::strlen(file);
        const size_t room = size >= 2 ? size - 2 : 0;
        const size_t dir_part = d < room ? d : room;
        std::memcpy(buf, dir, dir_part);
        const size_t file_part = f < room - dir_part ? f : room - dir_part;
        std::memcpy(buf + dir_part, file, file_part);
        if (d + f > room) return nullptr;
        return buf;
    KBT_API_CATCH(nullptr)
}

} // extern "C"
