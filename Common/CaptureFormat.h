// The capture file: a pcapng file of one interface with the private-use link
// type kLinkType, each packet a pseudo-header (CaptureHdr) followed by either
// a frame exactly as it went to or came from the service, or a local event
// (CaptureEvent). The library writes it (Lib/Capture.cpp); kbtctl decode,
// kbt-simd --replay and the shipped dissector read it. docs/capture.md
// describes the same layout in prose.
//
// Every word is in the byte order of the writing host, which the section
// header's byte-order magic and the pseudo-header's own magic both tell.
#ifndef KBT_CAPTUREFORMAT_H
#define KBT_CAPTUREFORMAT_H

#include <cstddef>
#include <cstdint>

#include "BtMsg.h"

namespace kbt {
namespace cap {

// LINKTYPE_USER0: reserved for private use; readers are told which
// dissector to use for it.
constexpr uint16_t kLinkType = 147;
// "KBTC" as a word of the writer's byte order.
constexpr uint32_t kMagic = 0x4B425443u;
constexpr uint16_t kVersion = 1;

// What an entry holds.
enum class Kind : uint8_t {
    Sent = 1,     // a frame the library queued towards the service
    Received = 2, // a frame the library took off its queue
    Event = 3,    // a local event (CaptureEvent)
};

// Flags of an entry.
constexpr uint16_t kFlagSeq = 0x0001;      // Seq holds a number (else 0)
constexpr uint16_t kFlagRedacted = 0x0002; // secret fields of this frame were replaced
constexpr uint16_t kFlagSecrets = 0x0004;  // the file keeps secrets (set on every entry)

struct CaptureHdr {
    uint32_t Magic;   // kMagic
    uint16_t Version; // kVersion
    uint16_t HdrLen;  // sizeof(CaptureHdr): the frame or event starts here
    uint8_t Kind;     // Kind
    uint8_t Event;    // Event for Kind::Event, else 0
    uint16_t Flags;
    uint32_t Pid;         // the writing process
    uint32_t Hdl;         // the handle word (as in the handle's messages)
    uint32_t LinkGen;     // how many times the handle reconnected
    uint32_t Seq;         // the entry's number on its link and direction (kFlagSeq)
    uint32_t Reserved;    // 0
    uint64_t WallNs;      // CLOCK_REALTIME, nanoseconds since 1970
    uint64_t MonotonicNs; // CLOCK_MONOTONIC, nanoseconds
};
static_assert(sizeof(CaptureHdr) == 48 && offsetof(CaptureHdr, Kind) == 8 &&
                  offsetof(CaptureHdr, Pid) == 12 && offsetof(CaptureHdr, Hdl) == 16 &&
                  offsetof(CaptureHdr, LinkGen) == 20 && offsetof(CaptureHdr, Seq) == 24 &&
                  offsetof(CaptureHdr, WallNs) == 32 && offsetof(CaptureHdr, MonotonicNs) == 40,
              "CaptureHdr");

// Local events.
enum class Event : uint8_t {
    CaptureOn = 1,      // the first entry of every file: Value1 the file's number (0, 1, ...)
    LinkLost = 2,       // Value1: requests in flight, each followed by RequestFailed
    LinkUp = 3,         // the handle was announced again; Value1: reconnects so far
    RequestFailed = 4,  // Id and Ctx of a request failed on the loss (BT_ERR_FAIL)
    RequestRefused = 5, // Id, Ctx; Value1 the BtRet: 5 not exclusive, 6 link down or not queued
    LineChange = 6,     // Ctx; Value1 the port, Value2 the level (PortCtrlCb)
};
constexpr uint8_t kEventMax = 6;

struct CaptureEvent {
    uint32_t Id; // the message identifier concerned, or 0
    uint32_t Ctx;
    int32_t Value1;
    int32_t Value2;
};
static_assert(sizeof(CaptureEvent) == 16, "CaptureEvent");

// The secret parts of a frame: from Off (a payload offset) for Len bytes,
// Len 0 meaning to the end of the frame.
struct Secret {
    uint32_t Off;
    uint32_t Len;
};
constexpr unsigned char kRedactByte = '*';

// The fields that may carry a key, a PIN or a confirmation value, by
// direction and identifier; up to two per message.
struct SecretFields {
    uint32_t n;
    Secret part[2];
};
constexpr SecretFields Secrets(Kind kind, uint32_t id) {
    using msg::Id;
    if (kind == Kind::Sent) {
        switch (static_cast<Id>(id)) {
        // The answer word: a confirmation value.
        case Id::PairConfirm: return {1, {{offsetof(msg::WordStrReq, Word), 4}, {0, 0}}};
        // The description of the device to pair with may carry its PIN.
        case Id::PairActive: return {1, {{offsetof(msg::WordStrReq, Str), msg::kStrField}, {0, 0}}};
        default: return {0, {{0, 0}, {0, 0}}};
        }
    }
    if (kind == Kind::Received) {
        switch (static_cast<Id>(id)) {
        // What is to be confirmed: both blocks.
        case Id::PairInfo: return {1, {{offsetof(msg::PairInfoInd, Block1), 0}, {0, 0}}};
        case Id::PairStatus: return {1, {{sizeof(msg::PairStatusInd), 0}, {0, 0}}};
        // The pairing records (the count stays).
        case Id::GetPairRecord: return {1, {{sizeof(msg::GetPairRecordRsp), 0}, {0, 0}}};
        default: return {0, {{0, 0}, {0, 0}}};
        }
    }
    return {0, {{0, 0}, {0, 0}}};
}

// pcapng block types and the option codes the writer uses.
constexpr uint32_t kBlockShb = 0x0A0D0D0Au;
constexpr uint32_t kBlockIdb = 0x00000001u;
constexpr uint32_t kBlockEpb = 0x00000006u;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4Du;
constexpr uint16_t kOptEnd = 0;
constexpr uint16_t kOptComment = 1;
constexpr uint16_t kOptShbUserAppl = 4;
constexpr uint16_t kOptIfTsresol = 9;

// The largest packet: pseudo-header and the largest frame.
constexpr uint32_t kPacketMax = sizeof(CaptureHdr) + msg::kFrameMax;

// The default size limit of one file, and the smallest accepted.
constexpr uint32_t kLimitDefault = 8u * 1024u * 1024u;
constexpr uint32_t kLimitMin = 64u * 1024u;

} // namespace cap
} // namespace kbt

#endif // KBT_CAPTUREFORMAT_H
