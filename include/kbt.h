/*
 * libkbt - client library for the terminal's Bluetooth service.
 *
 * The library does not drive the radio. The Bluetooth service is a separate
 * process listening on "ipc:///tmp/kbt_ipc"; every request function below
 * turns its arguments into one message for it and returns as soon as that
 * message is queued. The service's answer arrives later as a call of one of
 * the slots of the application's SysCallback table.
 *
 * Threads. Every function may be called from any thread. Every callback slot
 * runs on the thread that runs the handle's poll loop (kbt_Loop, kbt_OnceLoop,
 * or the application's own FdPoll_ loop when it shared its poll instance at
 * creation). The one exception is PortCtrlCb, which kbt_Open also calls on
 * the caller's thread while it holds the handle's lock: PortCtrlCb must not
 * call any kbt_ function on the same handle, or the thread spins for ever.
 * All other slots run without the lock and may call any function on the same
 * handle, a new request included. A handle is never deleted from inside one
 * of its own callbacks.
 *
 * Pointers passed to callbacks point into the library's receive buffer and
 * stay valid only until the callback returns; copy what you need later.
 *
 * Results. BT_OK from a request means only "queued"; the service's verdict
 * comes through the slot named in the function's comment. Argument errors
 * give BT_ERR_PARAM before anything is locked, sent or logged.
 */
#ifndef KBT_H
#define KBT_H

#include <stdint.h>

#if defined(_WIN32)
#define KBT_API
#elif defined(KBT_BUILDING)
#define KBT_API __attribute__((visibility("default")))
#else
#define KBT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the interface. The service's Result words use the same
 * numbering. */
typedef int BtRet;
#define BT_OK 0
#define BT_ERR_PARAM 1
#define BT_ERR_BUF_SHORT 4
#define BT_ERR_NOT_EXCLUSIVE 5
#define BT_ERR_FAIL 6
#define BT_ERR_NO_INFO 8

/* Port number that stands for "no line" in kbt_Open and PortCtrlCb. */
#define BT_PORT_NONE 255
/* Levels passed to PortCtrlCb. */
#define BT_LEVEL_LOW 0
#define BT_LEVEL_HIGH 1

/* The client handle. Opaque: pass the pointer that creation returned. */
typedef struct BtLibHdl BtLibHdl;

/* A poll instance of the platform's poll service (see fdpoll.h). */
struct FdPoll;

/* Callback slot types. "Hdl" is the handle word carried by the service's
 * message, turned back into the live handle it names; a word that names no
 * live handle arrives as NULL. "Ctx" is the context word of the request. */
typedef void (*BtStateCb_t)(BtLibHdl *Hdl, int Value, int BtState, uint32_t Zero);
typedef void (*PortCtrlCb_t)(BtLibHdl *Hdl, int Port, int Level, uint32_t Ctx);
typedef void (*ResultCb_t)(BtLibHdl *Hdl, int Result, uint32_t Ctx);
typedef void (*PairStatusCb_t)(BtLibHdl *Hdl, int Value, const void *Block);
typedef void (*PairInfoCb_t)(BtLibHdl *Hdl, const void *Block1, const void *Block2);
typedef void (*GetPairRecordCb_t)(int Value, const void *Records, BtLibHdl *Hdl, int Result,
                                  uint32_t Ctx);
typedef void (*GetDevNameCb_t)(BtLibHdl *Hdl, const char *Name, int Result, uint32_t Ctx);
typedef void (*GetScanModeCb_t)(BtLibHdl *Hdl, int Result, int Mode, uint32_t Ctx);
typedef void (*StateCb_t)(BtLibHdl *Hdl, int Value, int State);
typedef void (*SppDataCb_t)(BtLibHdl *Hdl, const void *Data, int Len);
typedef void (*SppSendCb_t)(BtLibHdl *Hdl, int Result, int Value, uint32_t Ctx);

/*
 * The application's callback table: 26 pointer-sized words. Words 0 and 1 are
 * not read. Size is the size of the application's table in bytes and must not
 * exceed sizeof(SysCallback) (104 bytes on the 32-bit target); the library
 * copies the whole table at creation whatever Size says. Any slot may be NULL,
 * except that kbt_Open needs PortCtrlCb.
 */
typedef struct SysCallback {
    uintptr_t Reserved0;
    uintptr_t Reserved1;
    uintptr_t Size;
    BtStateCb_t BtStateCb;             /* message 1 BtStateInd */
    PortCtrlCb_t PortCtrlCb;           /* kbt_Open sequence; message 5 lowers power */
    ResultCb_t OpenBtCb;               /* message 4, or BT_ERR_FAIL from the library */
    ResultCb_t CloseBtCb;              /* message 5 */
    ResultCb_t PairActiveCb;           /* message 12 */
    PairStatusCb_t PairStatusCb;       /* message 7 */
    PairInfoCb_t PairInfoCb;           /* message 6 */
    ResultCb_t PairConfirmCb;          /* message 8 */
    GetPairRecordCb_t GetPairRecordCb; /* message 9 */
    ResultCb_t DelPairRecordCb;        /* message 10 */
    ResultCb_t SetDevNameCb;           /* message 13 */
    GetDevNameCb_t GetDevNameCb;       /* message 14 */
    ResultCb_t SetScanModeCb;          /* message 15 */
    GetScanModeCb_t GetScanModeCb;     /* message 16 */
    StateCb_t SppStateCb;              /* message 21 */
    SppDataCb_t SppDataCb;             /* message 20 */
    ResultCb_t SppStartCb;             /* message 17 */
    ResultCb_t SppStopCb;              /* message 18 */
    SppSendCb_t SppSendCb;             /* message 19 */
    ResultCb_t FtpOpenCb;              /* message 23 */
    ResultCb_t FtpCloseCb;             /* message 24 */
    ResultCb_t FtpPushCb;              /* message 25 */
    StateCb_t FtpStateCb;              /* message 22 */
} SysCallback;

/* ---- Handle lifecycle and loop ---- */

/* Creates a handle, connects it to the service and announces it. Poll, when
 * not NULL, passes to the handle, which releases it on deletion and also when
 * creation fails. Returns NULL on failure (see the log records). */
KBT_API BtLibHdl *kbt_CreatHdlWithPoll(uint8_t ExclusiveCtrl, const SysCallback *pp_Cb,
                                       struct FdPoll *Poll);
/* kbt_CreatHdlWithPoll with a poll instance of the library's own. */
KBT_API BtLibHdl *kbt_CreatHdl(uint8_t ExclusiveCtrl, const SysCallback *pp_Cb);
/* Announces the deletion, releases queue, poll instance and timers, frees the
 * handle and sets *Hdl to NULL. A kbt_Loop or kbt_OnceLoop of the handle that
 * runs on another thread is ended first (after its current turn); called
 * from a callback of the handle's own loop, it refuses with BT_ERR_PARAM and
 * a record. No other call on the handle may be running, and none may follow.
 * Requests still in flight get no callback. */
KBT_API BtRet kbt_DelHdl(BtLibHdl **Hdl);
/* Runs the handle's poll loop on the calling thread until kbt_StopLoop (or
 * FdPoll_Stop on the poll instance); returns what FdPoll_Loop returned: 1
 * when stopped, 0 on a failure, for a NULL handle, or once kbt_DelHdl began. */
KBT_API int kbt_Loop(BtLibHdl *Hdl);
/* Makes the handle's kbt_Loop return after its current turn; from any thread,
 * also from a callback. A stop while no loop runs ends the next kbt_Loop
 * after its first turn. BT_OK, BT_ERR_PARAM for a NULL handle. */
KBT_API BtRet kbt_StopLoop(BtLibHdl *Hdl);
/* Runs one turn of the poll loop, waiting at most TimeoutMs milliseconds
 * (-1: until something happens, 0: do not wait). */
KBT_API BtRet kbt_OnceLoop(BtLibHdl *Hdl, int TimeoutMs);
/* The library's version, "0.0.17". */
KBT_API const char *kbt_GetVerInfo(void);
/* The handle's link to the service. *LinkUp (when not NULL) receives 1 while
 * the handle is connected to a service that knows it, 0 from the moment the
 * library learned that the service is gone until a new service has been told
 * of the handle again; *Reconnects (when not NULL) the number of times the
 * handle came back. The loop thread reconnects by itself (50 ms after the
 * loss, then after 100, 200, ... up to 1000 ms between attempts). While the
 * link is down every request fails at once with BT_ERR_FAIL and gets no
 * callback; each request that returned BT_OK and had no answer when the link
 * was lost gets its slot called once with BT_ERR_FAIL and its Ctx. BT_OK, or
 * BT_ERR_PARAM for a NULL handle. */
KBT_API BtRet kbt_GetLinkState(BtLibHdl *Hdl, int *LinkUp, uint32_t *Reconnects);

/* ---- Radio ---- */

/* Writes the address file (Addr not 0), recovers the serial port, pulls the
 * power line down through PortCtrlCb (on the caller's thread, with the
 * handle's lock held) and starts the timed power and reset sequence, which
 * sends the open request from the loop thread. Answer: OpenBtCb. */
KBT_API BtRet kbt_Open(BtLibHdl *Hdl, int32_t PowerPort, int32_t RstPort, uint32_t Reserved1,
                       uint32_t Reserved2, uint32_t Addr, uint32_t Ctx);
/* Answer: PortCtrlCb lowers the power line, then CloseBtCb. */
KBT_API BtRet kbt_Close(BtLibHdl *Hdl, uint32_t Ctx);

/* ---- Cached state ---- */

KBT_API int kbt_GetState(BtLibHdl *Hdl);
KBT_API int kbt_GetSppState(BtLibHdl *Hdl);
KBT_API int kbt_GetFtpState(BtLibHdl *Hdl);
/* Copies the two version strings the service reported. A buffer must hold
 * the string and its terminating zero. BT_ERR_NO_INFO while the string that
 * the open mode selects has not arrived. */
KBT_API BtRet kbt_GetBtVerInfo(BtLibHdl *Hdl, char *Buf1, uint32_t Len1, char *Buf2,
                               uint32_t Len2);

/* ---- Pairing and device settings (strings: 1 to 127 bytes) ---- */

KBT_API BtRet kbt_PairConfirm(BtLibHdl *Hdl, const char *Addr, int32_t Answer, uint32_t Ctx);
KBT_API BtRet kbt_ActivePair(BtLibHdl *Hdl, const char *DevInfo, int32_t Flag, uint32_t Ctx);
KBT_API BtRet kbt_GetPairRecord(BtLibHdl *Hdl, uint32_t Ctx);
KBT_API BtRet kbt_DelPairRecord(BtLibHdl *Hdl, int32_t Index, uint32_t Ctx);
KBT_API BtRet kbt_SetDevName(BtLibHdl *Hdl, const char *Name, uint32_t Ctx);
KBT_API BtRet kbt_GetDevName(BtLibHdl *Hdl, uint32_t Ctx);
KBT_API BtRet kbt_SetScanMode(BtLibHdl *Hdl, int32_t Mode, uint32_t Ctx);
KBT_API BtRet kbt_GetScanMode(BtLibHdl *Hdl, uint32_t Ctx);

/* ---- SPP channel ---- */

KBT_API BtRet kbt_SppConnect(BtLibHdl *Hdl, const char *Addr, uint32_t Ctx);
KBT_API BtRet kbt_SppStart(BtLibHdl *Hdl, uint32_t Ctx);
KBT_API BtRet kbt_SppStop(BtLibHdl *Hdl, uint32_t Ctx);
/* Len: 1 to 3072 bytes. */
KBT_API BtRet kbt_SppSend(BtLibHdl *Hdl, const void *Data, uint32_t Len, uint32_t Ctx);

/* ---- File transfer ---- */

KBT_API BtRet kbt_FtpOpen(BtLibHdl *Hdl, const char *Name, uint32_t Ctx);
KBT_API BtRet kbt_FtpClose(BtLibHdl *Hdl, uint32_t Ctx);
/* Stages Size bytes (1 to 26,214,400) as a file in the share directory under
 * the UTF-8 form of RemotePathName's file name and asks the service to push
 * it. Answer: FtpPushCb; progress: FtpStateCb. */
KBT_API BtRet kbt_FtpPutData(BtLibHdl *Hdl, const char *RemotePathName, const void *Data,
                             uint32_t Size, uint32_t Ctx);
/* Links LocalPathName into the share directory under the UTF-8 file name and
 * asks the service to push it. */
KBT_API BtRet kbt_FtpPutFile(BtLibHdl *Hdl, const char *RemotePathName, const char *LocalPathName,
                             uint32_t Ctx);
/* Writes the share directory followed by RemotePathName's file name into buf
 * (len bytes); returns buf, or NULL when it does not fit or cannot be made. */
KBT_API char *kbt_FtpGetLocalPathName(const char *RemotePathName, char *buf, int32_t len);

#ifdef __cplusplus
}
#endif

#endif /* KBT_H */
