/**
 * @file kbt.h
 * @brief libkbt - client library for the terminal's Bluetooth service.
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
 *
 * Each function below states its answer slot ("Answer slot"), whether it
 * needs a handle created with exclusive control ("Exclusive control": without
 * it the function returns BT_ERR_NOT_EXCLUSIVE and sends nothing), and
 * whether the service's open mode short-cuts it ("Open-mode short-cut": the
 * open mode is the word of the last open answer, process-wide; while it is
 * nonzero such a function returns BT_OK at once, sends nothing, and no
 * answer follows). The guide api.md gives the whole picture: the values'
 * meanings, the address file, TL.INI, the share directory, the records. It
 * is docs/api.md in the source tree; package libkbt-doc installs it with the
 * other guides, this reference (html/) and the examples in
 * /usr/share/doc/libkbt-doc.
 */
#ifndef KBT_H
#define KBT_H

#include <stdint.h>

/* The poll loop a handle runs on: to share one with kbt_CreatHdlWithPoll, or
 * to end kbt_Loop with FdPoll_Stop. */
#include <kbt/fdpoll.h>

/** @def KBT_API
 * @brief Marks the functions that libkbt.so exports (empty for its users). */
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

/** @brief A result of the interface. The service's Result words use the same
 * numbering. */
typedef int BtRet;
/** @brief Success; for a request: the message is queued towards the service. */
#define BT_OK 0
/** @brief An argument was refused; nothing was locked, sent or logged. */
#define BT_ERR_PARAM 1
/** @brief A caller's buffer cannot hold the text and its terminating zero. */
#define BT_ERR_BUF_SHORT 4
/** @brief The function needs a handle created with exclusive control. */
#define BT_ERR_NOT_EXCLUSIVE 5
/** @brief The message could not be queued, or a local step failed. */
#define BT_ERR_FAIL 6
/** @brief The information asked for has not arrived from the service. */
#define BT_ERR_NO_INFO 8

/** @brief Port number that stands for "no line" in kbt_Open and PortCtrlCb. */
#define BT_PORT_NONE 255
/** @brief Level passed to PortCtrlCb: pull the line down. */
#define BT_LEVEL_LOW 0
/** @brief Level passed to PortCtrlCb: raise the line. */
#define BT_LEVEL_HIGH 1

/** @brief The client handle. Opaque: pass the pointer that creation returned. */
typedef struct BtLibHdl BtLibHdl;

/* A poll instance of the platform's poll service (see fdpoll.h). */
struct FdPoll;

/* Callback slot types. "Hdl" is the handle word carried by the service's
 * message, turned back into the live handle it names; a word that names no
 * live handle arrives as NULL. "Ctx" is the context word of the request. */
/** @brief BtStateCb: the radio state (BtState; 1 fills the version strings)
 * and the service's Value; Zero is always 0. */
typedef void (*BtStateCb_t)(BtLibHdl *Hdl, int Value, int BtState, uint32_t Zero);
/** @brief PortCtrlCb: drive line Port to Level (BT_LEVEL_LOW or BT_LEVEL_HIGH);
 * Ctx is the context word of kbt_Open or kbt_Close. */
typedef void (*PortCtrlCb_t)(BtLibHdl *Hdl, int Port, int Level, uint32_t Ctx);
/** @brief An answer with a Result (BtRet numbering) and the request's Ctx. */
typedef void (*ResultCb_t)(BtLibHdl *Hdl, int Result, uint32_t Ctx);
/** @brief PairStatusCb: a pairing progress Value and a text block (to the end
 * of the service's message). */
typedef void (*PairStatusCb_t)(BtLibHdl *Hdl, int Value, const void *Block);
/** @brief PairInfoCb: what is to be confirmed: a block of 128 bytes and a
 * second block to the end of the service's message. */
typedef void (*PairInfoCb_t)(BtLibHdl *Hdl, const void *Block1, const void *Block2);
/** @brief GetPairRecordCb: Value (the service's count of records), the
 * records text, the Result and the request's Ctx. */
typedef void (*GetPairRecordCb_t)(int Value, const void *Records, BtLibHdl *Hdl, int Result,
                                  uint32_t Ctx);
/** @brief GetDevNameCb: the local device name (at most 127 bytes). */
typedef void (*GetDevNameCb_t)(BtLibHdl *Hdl, const char *Name, int Result, uint32_t Ctx);
/** @brief GetScanModeCb: the Result and the scan Mode. */
typedef void (*GetScanModeCb_t)(BtLibHdl *Hdl, int Result, int Mode, uint32_t Ctx);
/** @brief SppStateCb and FtpStateCb: the service's Value and the new State. */
typedef void (*StateCb_t)(BtLibHdl *Hdl, int Value, int State);
/** @brief SppDataCb: Len bytes that the remote side sent. */
typedef void (*SppDataCb_t)(BtLibHdl *Hdl, const void *Data, int Len);
/** @brief SppSendCb: the Result and Value of a block sent. */
typedef void (*SppSendCb_t)(BtLibHdl *Hdl, int Result, int Value, uint32_t Ctx);
/** @brief The link callback (kbt_SetLinkCb): the handle's link went down
 * (LinkUp 0) or came up (1); Reconnects is the count of comebacks (as
 * kbt_GetLinkState gives it) and User the pointer given to kbt_SetLinkCb. */
typedef void (*LinkCb_t)(BtLibHdl *Hdl, int LinkUp, uint32_t Reconnects, void *User);

/**
 * @brief The application's callback table: 26 pointer-sized words.
 *
 * Words 0 and 1 are
 * not read. Size is the size of the application's table in bytes and must not
 * exceed sizeof(SysCallback) (104 bytes on the 32-bit target); the library
 * copies the whole table at creation whatever Size says. Any slot may be NULL,
 * except that kbt_Open needs PortCtrlCb.
 */
typedef struct SysCallback {
    uintptr_t Reserved0;               /**< not read */
    uintptr_t Reserved1;               /**< not read */
    uintptr_t Size;                    /**< size of the application's table in bytes */
    BtStateCb_t BtStateCb;             /**< message 1 BtStateInd */
    PortCtrlCb_t PortCtrlCb;           /**< kbt_Open sequence; message 5 lowers power */
    ResultCb_t OpenBtCb;               /**< message 4, or BT_ERR_FAIL from the library */
    ResultCb_t CloseBtCb;              /**< message 5 */
    ResultCb_t PairActiveCb;           /**< message 12 */
    PairStatusCb_t PairStatusCb;       /**< message 7 */
    PairInfoCb_t PairInfoCb;           /**< message 6 */
    ResultCb_t PairConfirmCb;          /**< message 8 */
    GetPairRecordCb_t GetPairRecordCb; /**< message 9 */
    ResultCb_t DelPairRecordCb;        /**< message 10 */
    ResultCb_t SetDevNameCb;           /**< message 13 */
    GetDevNameCb_t GetDevNameCb;       /**< message 14 */
    ResultCb_t SetScanModeCb;          /**< message 15 */
    GetScanModeCb_t GetScanModeCb;     /**< message 16 */
    StateCb_t SppStateCb;              /**< message 21 */
    SppDataCb_t SppDataCb;             /**< message 20 */
    ResultCb_t SppStartCb;             /**< message 17 */
    ResultCb_t SppStopCb;              /**< message 18 */
    SppSendCb_t SppSendCb;             /**< message 19 */
    ResultCb_t FtpOpenCb;              /**< message 23 */
    ResultCb_t FtpCloseCb;             /**< message 24 */
    ResultCb_t FtpPushCb;              /**< message 25 */
    StateCb_t FtpStateCb;              /**< message 22 */
} SysCallback;

/* ---- Handle lifecycle and loop ---- */

/**
 * @brief Creates a handle, connects it to the service and announces it.
 *
 * Poll, when not NULL, passes to the handle, which releases it on deletion
 * and also when creation fails: after a failed call Poll is gone, and a
 * retry must make a new one (kbt_CreatHdlWaiting keeps it instead). The
 * application may watch descriptors of its own in it and run it with
 * FdPoll_Loop, and the handle's callbacks then run in that loop. Returns
 * NULL on failure (see the log records): no service on the endpoint, or a
 * table whose Size exceeds sizeof(SysCallback).
 *
 * The handle's timers (and those kbt_Open makes) are made on its poll
 * instance by name: the calling thread's own timer binding (kr::timer::Config)
 * is neither read nor changed, so the application's timers behave the same
 * before and after a handle is created, opened or deleted. One loop turn
 * dispatches the handle's messages in batches of 32, and starts another
 * batch only while it has run for less than 100 us; the rest follow in the
 * next turn, after the timers and the other descriptors of the poll
 * instance.
 *
 * Answer slot: none. Exclusive control: chosen here (ExclusiveCtrl nonzero).
 * Open-mode short-cut: none.
 *
 * @param ExclusiveCtrl nonzero for exclusive control (needed by the requests
 *     that change the radio, pairing, settings, SPP and transfer sessions).
 * @param pp_Cb the application's callback table, copied at creation.
 * @param Poll a poll instance that passes to the handle, or NULL for one of
 *     the library's own.
 * @return the new handle, or NULL on failure.
 */
KBT_API BtLibHdl *kbt_CreatHdlWithPoll(uint8_t ExclusiveCtrl, const SysCallback *pp_Cb,
                                       struct FdPoll *Poll);
/**
 * @brief kbt_CreatHdlWithPoll with a poll instance of the library's own.
 *
 * Answer slot: none. Exclusive control: chosen here. Open-mode short-cut:
 * none.
 *
 * @param ExclusiveCtrl nonzero for exclusive control.
 * @param pp_Cb the application's callback table, copied at creation.
 * @return the new handle, or NULL on failure.
 */
KBT_API BtLibHdl *kbt_CreatHdl(uint8_t ExclusiveCtrl, const SysCallback *pp_Cb);
/**
 * @brief Creates a handle that need not find a service: it connects when one
 *        appears.
 *
 * For an application that starts while the service may not run yet (at boot
 * both start at once). The handle is made with its link down and no message
 * sent; from the first turn of its loop on, the loop thread tries to connect
 * with the back-off of a reconnect (50 ms, then 100, 200, ... up to 1000 ms
 * between attempts), announces the handle once a service listens, and then
 * calls the link callback (kbt_SetLinkCb) with LinkUp 1 before any other
 * message of the handle. Until then every request fails at once with
 * BT_ERR_FAIL. The first connection is not a comeback: Reconnects stays 0.
 *
 * Unlike kbt_CreatHdlWithPoll, a failed call leaves Poll to the caller,
 * usable as before; on success Poll belongs to the handle as with
 * kbt_CreatHdlWithPoll.
 *
 * @param ExclusiveCtrl nonzero for a handle with exclusive control
 * @param pp_Cb         the callback table (copied); Size at most
 *                      sizeof(SysCallback)
 * @param Poll          the application's poll instance, or NULL for one of
 *                      the library's own
 * @return the handle, or NULL at once for bad arguments (pp_Cb NULL or its
 *         Size too large) or when the handle's resources cannot be had; a
 *         missing service is no failure
 *
 * Answer slot: none. Exclusive control: chosen here. Open-mode short-cut:
 * none.
 */
KBT_API BtLibHdl *kbt_CreatHdlWaiting(uint8_t ExclusiveCtrl, const SysCallback *pp_Cb,
                                      struct FdPoll *Poll);
/**
 * @brief Deletes a handle.
 *
 * Announces the deletion, releases queue, poll instance and timers, frees the
 * handle and sets *Hdl to NULL. A kbt_Loop or kbt_OnceLoop of the handle that
 * runs on another thread is ended first (after its current turn); called
 * from a callback of the handle's own loop, it refuses with BT_ERR_PARAM and
 * a record. No other call on the handle may be running, and none may follow.
 * Requests still in flight get no callback. BT_ERR_PARAM for a NULL address
 * or handle.
 *
 * Answer slot: none. Exclusive control: not needed. Open-mode short-cut:
 * none.
 *
 * @param Hdl the address of the handle; set to NULL.
 * @return BT_OK, or BT_ERR_PARAM for a NULL address or handle or a call from
 *     the handle's own loop.
 */
KBT_API BtRet kbt_DelHdl(BtLibHdl **Hdl);
/**
 * @brief Runs the handle's poll loop on the calling thread.
 *
 * Runs until kbt_StopLoop (or FdPoll_Stop on the poll instance, from any
 * thread, a callback included); returns what FdPoll_Loop returned: 1 when
 * stopped, 0 on a failure, for a NULL handle, or once kbt_DelHdl began.
 *
 * Answer slot: none; every slot runs inside. Exclusive control: not needed.
 * Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @return 1 when stopped; 0 on a failure, for a NULL handle, or once
 *     kbt_DelHdl began.
 */
KBT_API int kbt_Loop(BtLibHdl *Hdl);
/**
 * @brief Makes the handle's kbt_Loop return after its current turn.
 *
 * May be called from any thread, also from a callback. A stop while no loop
 * runs ends the next kbt_Loop after its first turn. BT_OK, BT_ERR_PARAM for a
 * NULL handle.
 *
 * Answer slot: none. Exclusive control: not needed. Open-mode short-cut:
 * none.
 *
 * @param Hdl the handle.
 * @return BT_OK, or BT_ERR_PARAM for a NULL handle.
 */
KBT_API BtRet kbt_StopLoop(BtLibHdl *Hdl);
/**
 * @brief Runs one turn of the poll loop.
 *
 * Waits at most TimeoutMs milliseconds (-1: until something happens, 0: do
 * not wait), then runs the callbacks that are due. BT_OK, BT_ERR_FAIL or
 * BT_ERR_PARAM.
 *
 * Answer slot: none; the slots that are due run inside. Exclusive control:
 * not needed. Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param TimeoutMs the longest wait in milliseconds (-1: no bound, 0: no
 *     wait).
 * @return BT_OK, BT_ERR_FAIL when the wait failed, or BT_ERR_PARAM for a NULL
 *     handle.
 */
KBT_API BtRet kbt_OnceLoop(BtLibHdl *Hdl, int TimeoutMs);
/**
 * @brief The library's version, "0.0.17".
 *
 * Answer slot: none. Exclusive control: no handle. Open-mode short-cut: none.
 *
 * @return the version text, a static string.
 */
KBT_API const char *kbt_GetVerInfo(void);
/**
 * @brief The handle's link to the service.
 *
 * *LinkUp (when not NULL) receives 1 while the handle is connected to a
 * service that knows it, 0 from the moment the library learned that the
 * service is gone until a new service has been told of the handle again;
 * *Reconnects (when not NULL) the number of times the handle came back. The
 * loop thread reconnects by itself, in steps that never hold a loop turn
 * (50 ms after the loss of a link that stayed up for 5 s; otherwise, and
 * after each failed attempt, twice the wait before, up to 1000 ms: see
 * docs/api.md, "Link state"). While the link is down every
 * request fails at once with BT_ERR_FAIL and gets no callback; each request
 * that returned BT_OK and had no answer when the link was lost gets its slot
 * called once with BT_ERR_FAIL and its Ctx. BT_OK, or BT_ERR_PARAM for a NULL
 * handle.
 *
 * Answer slot: none. Exclusive control: not needed. Open-mode short-cut:
 * none.
 *
 * @param Hdl the handle.
 * @param LinkUp receives 1 while the link is up, else 0 (may be NULL).
 * @param Reconnects receives how often the handle came back (may be NULL).
 * @return BT_OK, or BT_ERR_PARAM for a NULL handle.
 */
KBT_API BtRet kbt_GetLinkState(BtLibHdl *Hdl, int *LinkUp, uint32_t *Reconnects);
/**
 * @brief Sets the application's pointer of the handle.
 *
 * The library keeps it for the handle and never reads through it, so that a
 * callback can find the application's own state from its Hdl argument
 * (kbt_GetUserPtr) without a table of its own. NULL until set.
 *
 * @param Hdl  the handle
 * @param User any pointer of the application's, or NULL
 * @return BT_OK, or BT_ERR_PARAM for a NULL handle
 *
 * Answer slot: none. Exclusive control: not needed. Open-mode short-cut:
 * none.
 */
KBT_API BtRet kbt_SetUserPtr(BtLibHdl *Hdl, void *User);
/**
 * @brief The application's pointer of the handle (kbt_SetUserPtr).
 *
 * May be called from any thread, a callback included.
 *
 * @param Hdl the handle
 * @return the pointer last set, or NULL (also for a NULL handle)
 *
 * Answer slot: none. Exclusive control: not needed. Open-mode short-cut:
 * none.
 */
KBT_API void *kbt_GetUserPtr(BtLibHdl *Hdl);
/**
 * @brief Registers the handle's link callback.
 *
 * Cb is called on the loop thread each time the link changes: with LinkUp 0
 * when the library learned that the service is gone, after the failure
 * callbacks of the requests that the loss ended; with LinkUp 1 once a service
 * has been told of the handle again (or, for kbt_CreatHdlWaiting, for the
 * first time), before any other message of the new link is dispatched. A
 * later call replaces the callback; Cb NULL removes it.
 *
 * @param Hdl  the handle
 * @param Cb   the callback, or NULL
 * @param User passed to every call of Cb
 * @return BT_OK, or BT_ERR_PARAM for a NULL handle
 *
 * Answer slot: none (Cb itself). Exclusive control: not needed. Open-mode
 * short-cut: none.
 */
KBT_API BtRet kbt_SetLinkCb(BtLibHdl *Hdl, LinkCb_t Cb, void *User);
/**
 * @brief Sets the handle's answer deadline.
 *
 * With a deadline, every request made from now on that returns BT_OK and has
 * an answer message gets exactly one callback: its answer if the answer
 * comes within TimeoutMs, else its slot with BT_ERR_FAIL and its Ctx (as on
 * the loss of the link) at the deadline, on the loop thread, with the record
 * "Answer Timeout,Id=%d,Ctx=0x%x". An answer that comes later is dropped with
 * the record "Late Answer,Id=%d,Ctx=0x%x" and never delivered; once a
 * deadline has been set, any answer to no request in flight is dropped so.
 * The failure arrives at most 20 ms after the deadline while the loop runs
 * (a timer that ticks only while such a request is in flight). 0, the default, sets no deadline:
 * the time the service takes to pair or to push a file is not the library's
 * to guess. Requests already in flight keep the deadline they were made with.
 *
 * @param Hdl       the handle
 * @param TimeoutMs the deadline in milliseconds from the request's return,
 *                  or 0 for none
 * @return BT_OK, or BT_ERR_PARAM for a NULL handle; BT_ERR_FAIL when the
 *         deadline's timer cannot be had
 *
 * Answer slot: none. Exclusive control: not needed. Open-mode short-cut:
 * none.
 */
KBT_API BtRet kbt_SetAnswerTimeout(BtLibHdl *Hdl, uint32_t TimeoutMs);

/* ---- Capture ---- */

/** @brief kbt_SetCapture flag: keep the fields that may carry a key, a PIN or
 * a confirmation value; the file then says so in its header. */
#define KBT_CAPTURE_KEEP_SECRETS 0x1u

/**
 * @brief Turns the capture of the handle's frames into a file on or off.
 *
 * Every frame that the handle sends to the service and takes off its queue
 * is written with its time, direction and handle word into a pcapng file
 * (docs/capture.md), together with the local events that explain a session:
 * link lost and up, requests failed on the loss, requests refused before
 * they were sent, and the power and reset line changes of kbt_Open. The
 * fields that may carry a key, a PIN or a confirmation value (the pairing
 * records, the pairing blocks, the confirmation answer, the description of
 * the device to pair with) are replaced byte for byte unless Flags keeps
 * them. When a file reaches LimitBytes it is renamed to Path with ".1"
 * appended (replacing an older one) and a new Path is begun. A write that
 * fails ends the capture with one error record; requests never wait for the
 * file and never fail because of it. Without a call, the environment
 * variable KBT_CAPTURE (a path), read once at the first handle's creation,
 * turns capture on for every handle of the process (KBT_CAPTURE_LIMIT and
 * KBT_CAPTURE_KEEP_SECRETS=1 as the arguments below).
 *
 * @param Hdl the handle.
 * @param Path the file to create: a new file ("%p" in it stands for the
 *        process id), made with mode 0600, never one that exists and never
 *        through a symbolic link; NULL turns the handle's capture off.
 * @param Flags 0, or KBT_CAPTURE_KEEP_SECRETS.
 * @param LimitBytes the size of one file; 0 for the default of 8 MiB;
 *        values below 64 KiB count as 64 KiB.
 * @return BT_OK when the handle captures into Path (or, for a NULL Path, no
 *         longer captures); BT_ERR_PARAM for a NULL handle or an unknown
 *         flag; BT_ERR_FAIL with a record when the file cannot be created
 *         (the handle's capture is then as it was).
 *
 * Answer slot: none. Exclusive control: not needed. Open-mode short-cut:
 * none.
 */
KBT_API BtRet kbt_SetCapture(BtLibHdl *Hdl, const char *Path, uint32_t Flags, uint32_t LimitBytes);

/* ---- Radio ---- */

/**
 * @brief Switches the radio on with the power and reset sequence.
 *
 * Writes the address file (Addr not 0: "/tmp/KRBT_BD_ADDR.INI" holds
 * "0A:5C:21:" and the low 24 bits of Addr as three hexadecimal pairs; bits 24
 * to 31 are not used), ends the process brlinkd, resets the serial port that
 * TL.INI names ("port=/dev/<name>"), pulls the power line down through
 * PortCtrlCb (on the caller's thread, with the handle's lock held) and starts
 * the timed power and reset sequence, which sends the open request from the
 * loop thread: power up after 50 ms, a reset pulse and reset up 50 ms later
 * (none with RstPort BT_PORT_NONE). PowerPort BT_PORT_NONE is refused
 * (BT_ERR_PARAM). Reserved1 and Reserved2 are recorded, not used.
 *
 * Answer slot: OpenBtCb (Hdl, Result, Ctx); BT_ERR_FAIL from the library when
 * the open request could not be queued; BtStateCb follows when the service
 * reports the radio state. Exclusive control: needed. Open-mode short-cut:
 * none.
 *
 * @param Hdl the handle.
 * @param PowerPort the power line passed to PortCtrlCb (not BT_PORT_NONE).
 * @param RstPort the reset line, or BT_PORT_NONE for none.
 * @param Reserved1 recorded, not used.
 * @param Reserved2 recorded, not used.
 * @param Addr the low 24 bits of the module's address, or 0 to leave the
 *     address file alone.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down).
 */
KBT_API BtRet kbt_Open(BtLibHdl *Hdl, int32_t PowerPort, int32_t RstPort, uint32_t Reserved1,
                       uint32_t Reserved2, uint32_t Addr, uint32_t Ctx);
/**
 * @brief Switches the radio off.
 *
 * Answer slot: PortCtrlCb (Hdl, PowerPort, BT_LEVEL_LOW, Ctx) lowers the
 * power line when the answer arrives, then CloseBtCb (Hdl, Result, Ctx).
 * Exclusive control: needed. Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down).
 */
KBT_API BtRet kbt_Close(BtLibHdl *Hdl, uint32_t Ctx);

/* ---- Cached state ---- */

/**
 * @brief The radio state that the service last reported (BtStateCb).
 *
 * 0 before any report and for a NULL handle. Answer slot: none (answers at
 * once). Exclusive control: not needed. Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @return the radio state word, or 0.
 */
KBT_API int kbt_GetState(BtLibHdl *Hdl);
/**
 * @brief The SPP state that the service last reported (SppStateCb).
 *
 * 0 before any report and for a NULL handle. Answer slot: none. Exclusive
 * control: not needed. Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @return the SPP state word, or 0.
 */
KBT_API int kbt_GetSppState(BtLibHdl *Hdl);
/**
 * @brief The file-transfer state that the service last reported (FtpStateCb).
 *
 * 0 before any report and for a NULL handle. Answer slot: none. Exclusive
 * control: not needed. Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @return the file-transfer state word, or 0.
 */
KBT_API int kbt_GetFtpState(BtLibHdl *Hdl);
/**
 * @brief Copies the two version strings the service reported.
 *
 * A buffer must hold the string and its terminating zero (BT_ERR_BUF_SHORT
 * otherwise, Buf1 first); a NULL buffer is skipped. BT_ERR_NO_INFO while the
 * string that the open mode selects (the first while the open mode is 0, else
 * the second) has not arrived.
 *
 * Answer slot: none. Exclusive control: not needed. Open-mode short-cut: the
 * open mode selects the string that must be there.
 *
 * @param Hdl the handle.
 * @param Buf1 receives the first version string (may be NULL).
 * @param Len1 the size of Buf1 in bytes.
 * @param Buf2 receives the second version string (may be NULL).
 * @param Len2 the size of Buf2 in bytes.
 * @return BT_OK, BT_ERR_PARAM for a NULL handle, BT_ERR_BUF_SHORT, or
 *     BT_ERR_NO_INFO.
 */
KBT_API BtRet kbt_GetBtVerInfo(BtLibHdl *Hdl, char *Buf1, uint32_t Len1, char *Buf2, uint32_t Len2);

/* ---- Pairing and device settings (strings: 1 to 127 bytes) ---- */

/**
 * @brief Answers a pairing confirmation for the remote device Addr.
 *
 * Answer slot: PairConfirmCb (Hdl, Result, Ctx); PairStatusCb reports the
 * outcome. Exclusive control: needed. Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param Addr the remote device's address text (1 to 127 bytes).
 * @param Answer the answer to the confirmation, passed to the service.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down).
 */
KBT_API BtRet kbt_PairConfirm(BtLibHdl *Hdl, const char *Addr, int32_t Answer, uint32_t Ctx);
/**
 * @brief Starts pairing with the remote device DevInfo.
 *
 * Answer slot: PairActiveCb (Hdl, Result, Ctx); progress through
 * PairStatusCb, the confirmation request through PairInfoCb. Exclusive
 * control: needed. Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param DevInfo the remote device's text (1 to 127 bytes).
 * @param Flag passed to the service.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down).
 */
KBT_API BtRet kbt_ActivePair(BtLibHdl *Hdl, const char *DevInfo, int32_t Flag, uint32_t Ctx);
/**
 * @brief Asks for the service's pairing records.
 *
 * Answer slot: GetPairRecordCb (Value, Records, Hdl, Result, Ctx). Exclusive
 * control: not needed. Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_FAIL when it could not be queued (no service, or the link is
 *     down).
 */
KBT_API BtRet kbt_GetPairRecord(BtLibHdl *Hdl, uint32_t Ctx);
/**
 * @brief Deletes the pairing record at Index.
 *
 * Answer slot: DelPairRecordCb (Hdl, Result, Ctx). Exclusive control: needed.
 * Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param Index the index of the record.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down).
 */
KBT_API BtRet kbt_DelPairRecord(BtLibHdl *Hdl, int32_t Index, uint32_t Ctx);
/**
 * @brief Sets the local device name (1 to 127 bytes).
 *
 * Answer slot: SetDevNameCb (Hdl, Result, Ctx). Exclusive control: needed.
 * Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param Name the new name (1 to 127 bytes).
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down).
 */
KBT_API BtRet kbt_SetDevName(BtLibHdl *Hdl, const char *Name, uint32_t Ctx);
/**
 * @brief Asks for the local device name.
 *
 * Answer slot: GetDevNameCb (Hdl, Name, Result, Ctx). Exclusive control: not
 * needed. Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_FAIL when it could not be queued (no service, or the link is
 *     down).
 */
KBT_API BtRet kbt_GetDevName(BtLibHdl *Hdl, uint32_t Ctx);
/**
 * @brief Sets the scan mode.
 *
 * Answer slot: SetScanModeCb (Hdl, Result, Ctx). Exclusive control: needed.
 * Open-mode short-cut: yes, BT_OK at once, nothing sent, no answer (even for
 * a NULL handle).
 *
 * @param Hdl the handle.
 * @param Mode the scan mode, passed to the service.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down). BT_OK at
 *     once while the open mode is nonzero.
 */
KBT_API BtRet kbt_SetScanMode(BtLibHdl *Hdl, int32_t Mode, uint32_t Ctx);
/**
 * @brief Asks for the scan mode.
 *
 * Answer slot: GetScanModeCb (Hdl, Result, Mode, Ctx). Exclusive control: not
 * needed. Open-mode short-cut: yes, BT_OK at once, nothing sent, no answer.
 *
 * @param Hdl the handle.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_FAIL when it could not be queued (no service, or the link is
 *     down). BT_OK at once while the open mode is nonzero.
 */
KBT_API BtRet kbt_GetScanMode(BtLibHdl *Hdl, uint32_t Ctx);

/* ---- SPP channel ---- */

/**
 * @brief Connects the SPP channel to the remote device Addr.
 *
 * Answer slot: none of its own (the service's connect answer is dropped);
 * the channel's state arrives through SppStateCb. Exclusive control: needed.
 * Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param Addr the remote device's address text (1 to 127 bytes).
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down).
 */
KBT_API BtRet kbt_SppConnect(BtLibHdl *Hdl, const char *Addr, uint32_t Ctx);
/**
 * @brief Starts the SPP channel (waits for a remote).
 *
 * Answer slot: SppStartCb (Hdl, Result, Ctx); states through SppStateCb.
 * Exclusive control: needed. Open-mode short-cut: yes, BT_OK at once, nothing
 * sent, no answer.
 *
 * @param Hdl the handle.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down). BT_OK at
 *     once while the open mode is nonzero.
 */
KBT_API BtRet kbt_SppStart(BtLibHdl *Hdl, uint32_t Ctx);
/**
 * @brief Stops the SPP channel.
 *
 * Answer slot: SppStopCb (Hdl, Result, Ctx). Exclusive control: needed.
 * Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down).
 */
KBT_API BtRet kbt_SppStop(BtLibHdl *Hdl, uint32_t Ctx);
/**
 * @brief Sends Len bytes (1 to 3072) over the SPP channel.
 *
 * Answer slot: SppSendCb (Hdl, Result, Value, Ctx); the remote side's data
 * arrives through SppDataCb. Exclusive control: not needed. Open-mode
 * short-cut: none.
 *
 * @param Hdl the handle.
 * @param Data the bytes to send.
 * @param Len their count, 1 to 3072.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_FAIL when it could not be queued (no service, or the link is
 *     down).
 */
KBT_API BtRet kbt_SppSend(BtLibHdl *Hdl, const void *Data, uint32_t Len, uint32_t Ctx);

/* ---- File transfer ---- */

/**
 * @brief Opens a file-transfer session (Name: the profile, 1 to 127 bytes).
 *
 * Answer slot: FtpOpenCb (Hdl, Result, Ctx). Exclusive control: needed.
 * Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param Name the profile name (1 to 127 bytes).
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down).
 */
KBT_API BtRet kbt_FtpOpen(BtLibHdl *Hdl, const char *Name, uint32_t Ctx);
/**
 * @brief Closes the file-transfer session.
 *
 * Answer slot: FtpCloseCb (Hdl, Result, Ctx). Exclusive control: needed.
 * Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the request is queued; BT_ERR_PARAM for a bad argument;
 *     BT_ERR_NOT_EXCLUSIVE for a handle without exclusive control; BT_ERR_FAIL
 *     when it could not be queued (no service, or the link is down).
 */
KBT_API BtRet kbt_FtpClose(BtLibHdl *Hdl, uint32_t Ctx);
/**
 * @brief Stages data as a file and asks the service to push it.
 *
 * Stages Size bytes (1 to 26,214,400) as a file in the share directory
 * (local_share_path= of TL.INI) under the UTF-8 form of RemotePathName's file
 * name (a name that reads as GBK is converted; see api.md) and asks the
 * service to push it. Without a share directory the file is staged in the
 * working directory under its bare name: check kbt_FtpGetLocalPathName first.
 *
 * Answer slot: FtpPushCb (Hdl, Result, Ctx); progress through FtpStateCb.
 * Exclusive control: not needed. Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param RemotePathName the remote path; its file name names the staged file.
 * @param Data the file's content.
 * @param Size its size in bytes, 1 to 26,214,400.
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the file is staged and the request queued; BT_ERR_PARAM
 *     for a bad argument; BT_ERR_FAIL when staging failed or the request could
 *     not be queued.
 */
KBT_API BtRet kbt_FtpPutData(BtLibHdl *Hdl, const char *RemotePathName, const void *Data,
                             uint32_t Size, uint32_t Ctx);
/**
 * @brief Links a local file into the share directory and asks the service to
 * push it.
 *
 * Links LocalPathName into the share directory under the UTF-8 file name and
 * asks the service to push it. The link holds an absolute path: a relative
 * LocalPathName is made absolute against the working directory at the time
 * of the call.
 *
 * Answer slot: FtpPushCb (Hdl, Result, Ctx); progress through FtpStateCb.
 * Exclusive control: not needed. Open-mode short-cut: none.
 *
 * @param Hdl the handle.
 * @param RemotePathName the remote path; its file name names the link.
 * @param LocalPathName the file to push (absolute; a relative one is made
 *     absolute against the working directory).
 * @param Ctx the context word, passed back to the answer slot.
 * @return BT_OK when the file is linked and the request queued; BT_ERR_PARAM
 *     for a bad argument or a target that cannot be named; BT_ERR_FAIL when
 *     linking failed or the request could not be queued.
 */
KBT_API BtRet kbt_FtpPutFile(BtLibHdl *Hdl, const char *RemotePathName, const char *LocalPathName,
                             uint32_t Ctx);
/**
 * @brief The local path of a remote file name.
 *
 * Writes the share directory followed by RemotePathName's file name
 * (unconverted) into buf (len bytes); returns buf, or NULL when it does not
 * fit (len - 2 characters at most) or cannot be made. Without a share
 * directory the result is the bare file name.
 *
 * Answer slot: none. Exclusive control: no handle. Open-mode short-cut: none.
 *
 * @param RemotePathName the remote path; only its file name is used.
 * @param buf receives the local path.
 * @param len the size of buf in bytes.
 * @return buf, or NULL when the path does not fit or cannot be made.
 */
KBT_API char *kbt_FtpGetLocalPathName(const char *RemotePathName, char *buf, int32_t len);

/* ---- Records ---- */

/** @brief Level of a record, and of kbt_SetLogLevel: fatal. */
#define KBT_LOG_FATAL 1
/** @brief Level of a record: error. */
#define KBT_LOG_ERROR 2
/** @brief Level of a record: warning. */
#define KBT_LOG_WARN 3
/** @brief Level of a record: information (the default level). */
#define KBT_LOG_INFO 4
/** @brief Level of a record: debug. */
#define KBT_LOG_DEBUG 5
/** @brief Level of a record: verbose. */
#define KBT_LOG_VERBOSE 6

/**
 * @brief One record of the library, as a sink receives it.
 *
 * The strings are valid only during the sink's call; copy what you need.
 */
typedef struct KbtLogRecord {
    int Level;        /**< KBT_LOG_FATAL (1) to KBT_LOG_VERBOSE (6) */
    const char *Ctx;  /**< context identifier, "KRBT" (the library) or "KRP"
                           (its platform services); "" for a record written
                           before the first handle creation */
    const char *File; /**< source file base name, such as "BtLib_api" */
    const char *Func; /**< function, such as "kbt_SetDevName" */
    int Line;         /**< source line */
    const char *Text; /**< the text, as written (control characters are not
                           escaped as they are on standard error) */
} KbtLogRecord;

/**
 * @brief A sink of records (kbt_SetLogSink).
 *
 * Runs on the thread that writes the record, any of the application's
 * threads or the loop thread, possibly on several at once; it may call
 * kbt_SetLogLevel and kbt_SetLogStderr, and any function that writes
 * records, but not kbt_SetLogSink (which waits until no sink call runs). A
 * record that the sink causes itself does not reach the sink again.
 *
 * @param User the pointer given to kbt_SetLogSink
 * @param Rec the record; valid during the call only
 */
typedef void (*KbtLogSink)(void *User, const KbtLogRecord *Rec);

/**
 * @brief Sets the level of the library's records.
 *
 * A record passes when its level is at or below Level: 0 drops every
 * record, KBT_LOG_ERROR keeps errors and fatal records, KBT_LOG_INFO (the
 * default) adds warnings and information, KBT_LOG_VERBOSE keeps all. Applies
 * at once to every record written afterwards, on any thread, and to the
 * handles created later; it replaces the level that the environment
 * variable KDLT_LEVEL gave. In the DLT build it sets DLT's level of the
 * library's contexts in this process too, which the DLT tools may change
 * again later. May be called at any time, from any thread, also before the
 * first handle.
 *
 * Answer slot: none. Exclusive control: no handle. Open-mode short-cut: none.
 *
 * @param Level 0 to KBT_LOG_VERBOSE (6)
 * @return BT_OK, or BT_ERR_PARAM for a Level outside 0 to 6 (nothing changes)
 */
KBT_API BtRet kbt_SetLogLevel(int Level);

/**
 * @brief Gives the records that pass their level to a sink of the
 * application, beside standard error (and DLT in the DLT build).
 *
 * Replaces the sink set before; Sink NULL removes it. When this returns,
 * the previous sink is not running on any other thread and is not called
 * again, so its User may be freed. Without a sink (the default) the
 * records go to standard error only. Together with kbt_SetLogStderr(0) the
 * sink is the records' only way out. May be called at any time, from any
 * thread, while records are being written on others.
 *
 * Answer slot: none. Exclusive control: no handle. Open-mode short-cut: none.
 *
 * @param Sink called once per record that passes; NULL for none
 * @param User passed to each call of Sink
 * @return BT_OK, or BT_ERR_FAIL when the sink could not be installed (no
 *         memory; the previous sink stays)
 */
KBT_API BtRet kbt_SetLogSink(KbtLogSink Sink, void *User);

/**
 * @brief Switches the records' lines on standard error off or on.
 *
 * On by default (unless the environment has KDLT_STDERR=0, which this
 * replaces). Off, the records still reach the sink (kbt_SetLogSink) and, in
 * the DLT build, DLT. May be called at any time, from any thread.
 *
 * Answer slot: none. Exclusive control: no handle. Open-mode short-cut: none.
 *
 * @param On 0 for off, any other value for on
 * @return BT_OK
 */
KBT_API BtRet kbt_SetLogStderr(int On);

#ifdef __cplusplus
}
#endif

#endif /* KBT_H */
