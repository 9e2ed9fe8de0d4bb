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
#include "HdlLock.h"
#include "LibLog.h"
#include "ReqArgs.h"
#include "Request.h"
#include "kfile.h"
#include "sys.h"

// The helpers of the pushes write their records under the name of the
// exported function that called them (KBT_LOG_AS).

namespace {

constexpr uint32_t kMsgFtpOpen = 23;
constexpr uint32_t kMsgFtpClose = 24;
constexpr uint32_t kMsgFtpPush = 25;

constexpr size_t kPathField = 256;
constexpr uint32_t kPutDataMax = 25u * 1048576u;

struct FtpOpenReq {
    char Name[kbt::kStrMax + 1];
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(FtpOpenReq) == 136, "FtpOpenReq is 136 bytes on the wire");

struct FtpCloseReq {
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(FtpCloseReq) == 8, "FtpCloseReq is 8 bytes on the wire");

struct FtpPushReq {
    char RemoteDir[kPathField];
    char RemoteName[kPathField];
    char LocalDir[kPathField];
    char LocalName[kPathField];
    uint32_t Hdl;
    uint32_t Ctx;
};
static_assert(sizeof(FtpPushReq) == 1032, "FtpPushReq is 1032 bytes on the wire");

// Serialises the staging of entries in the share directory across handles.
// HdlLock orders the pushes of one handle only; two handles that stage the
// same name would otherwise interleave remove, write and link, so that one
// push fails on the other's fresh entry or, for a link, silently sends the
// other's file. Taken after HdlLock and released before the send, it is
// never held while a handle lock is being acquired.
std::mutex StagingMutex;

// Copies text into a zero-filled field of width bytes, keeping the last
// byte zero.
void CopyField(char *field, size_t width, const char *text) {
    std::memcpy(field, text, strnlen(text, width - 1));
}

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

// Builds FtpPushReq and sends it as message 25. Returns true when queued.
bool SendPushReq(BtLibHdl *hdl, const RemoteNames &names, const char *dir, uint32_t ctx) {
    FtpPushReq req;
    std::memset(&req, 0, sizeof req);
    CopyField(req.RemoteDir, sizeof req.RemoteDir, names.dir);
    CopyField(req.RemoteName, sizeof req.RemoteName, names.utf8);
    CopyField(req.LocalDir, sizeof req.LocalDir, dir);
    CopyField(req.LocalName, sizeof req.LocalName, names.utf8);
    req.Hdl = hdl->HdlWord;
    req.Ctx = ctx;
    return kbt_SendMsg(hdl->QueueHdl, kMsgFtpPush, KBT_MSG_TYPE_REQ, &req, sizeof req) != 0;
}

} // namespace

extern "C" {

KBT_API BtRet kbt_FtpOpen(BtLibHdl *Hdl, const char *Name, uint32_t Ctx) {
    if (Hdl == nullptr || !kbt::StrArgOk(Name)) return BT_ERR_PARAM;
    KBT_API_TRY
    FtpOpenReq req;
    std::memset(&req, 0, sizeof req);
    CopyField(req.Name, sizeof req.Name, Name);
    req.Hdl = Hdl->HdlWord;
    req.Ctx = Ctx;
    return KBT_SEND_REQUEST(Hdl, kbt::Exclusive::Needed, kMsgFtpOpen, &req, sizeof req,
                            "FtpOpenReq,Hdl=0x%x,Name=%s,Ctx=0x%x", Hdl->HdlWord, Name, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_FtpClose(BtLibHdl *Hdl, uint32_t Ctx) {
    if (Hdl == nullptr) return BT_ERR_PARAM;
    KBT_API_TRY
    FtpCloseReq req;
    std::memset(&req, 0, sizeof req);
    req.Hdl = Hdl->HdlWord;
    req.Ctx = Ctx;
    return KBT_SEND_REQUEST(Hdl, kbt::Exclusive::Needed, kMsgFtpClose, &req, sizeof req,
                            "FtpCloseReq,Hdl=0x%x,Ctx=0x%x", Hdl->HdlWord, Ctx);
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_FtpPutData(BtLibHdl *Hdl, const char *RemotePathName, const void *Data,
                             uint32_t Size, uint32_t Ctx) {
    if (Hdl == nullptr || Data == nullptr || RemotePathName == nullptr ||
        RemotePathName[0] == '\0')
        return BT_ERR_PARAM;
    if (Size == 0 || Size > kPutDataMax) return BT_ERR_PARAM;
    KBT_API_TRY
    kbt::HdlLockGuard guard(&Hdl->HdlLock);
    // One lookup per push, so every step of it sees the same directory.
    const char *dir = kbt_GetFTPLocalDir();
    kbt_EnsureFTPLocalDir(dir);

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

    if (!SendPushReq(Hdl, names, dir, Ctx)) {
        KBT_LOGE("SendMsg Error");
        return BT_ERR_FAIL;
    }
    KBT_LOGI("FtpPushDataReq,Hdl=0x%x,LName=%s,RName=%s,Ctx=0x%x", Hdl->HdlWord, local_path,
             RemotePathName, Ctx);
    return BT_OK;
    KBT_API_CATCH(BT_ERR_FAIL)
}

KBT_API BtRet kbt_FtpPutFile(BtLibHdl *Hdl, const char *RemotePathName, const char *LocalPathName,
                             uint32_t Ctx) {
    if (Hdl == nullptr || LocalPathName == nullptr || LocalPathName[0] == '\0' ||
        RemotePathName == nullptr || RemotePathName[0] == '\0')
        return BT_ERR_PARAM;
    KBT_API_TRY
    kbt::HdlLockGuard guard(&Hdl->HdlLock);
    const char *dir = kbt_GetFTPLocalDir();
    (void)kfile_CreateMultiLevelDir(dir);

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
        // Only an old link is replaced; a file or directory that stands at
        // the path stays, and the link is then not made.
        struct stat st;
        std::memset(&st, 0, sizeof st);
        (void)lstat(link_path, &st);
        if ((st.st_mode & S_IFMT) == S_IFLNK) (void)kfile_Remove(link_path, 1);
        // The target is stored as the caller gave it, so a relative one is
        // resolved from the share directory. Neither result is consulted:
        // the existence test below decides.
        const int link_status = symlink(LocalPathName, link_path);
        const int sync_status = std::system("sync");
        (void)link_status;
        (void)sync_status;
        if (kfile_IsExist(link_path) == 0) {
            KBT_LOGE("Local SoftLinkFile Not Exist, File=%s", link_path);
            return BT_ERR_PARAM;
        }
    }

    if (!SendPushReq(Hdl, names, dir, Ctx)) {
        KBT_LOGE("SendMsg Error");
        return BT_ERR_FAIL;
    }
    KBT_LOGI("FtpPushFileReq,Hdl=0x%x,LName=%s,RName=%s,Ctx=0x%x", Hdl->HdlWord, RemotePathName,
             names.utf8, Ctx);
    return BT_OK;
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
