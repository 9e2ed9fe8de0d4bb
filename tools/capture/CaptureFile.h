// Reading a capture file (Common/CaptureFormat.h) and decoding its entries
// into named fields with the protocol's own layouts (BtMsg.h). Shared by
// kbtctl decode and kbt-simd --replay.
#ifndef KBT_CAPTUREFILE_H
#define KBT_CAPTUREFILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "CaptureFormat.h"

namespace kbtcap {

namespace cap = kbt::cap;

struct Entry {
    cap::CaptureHdr hdr;
    std::vector<uint8_t> body; // the frame, or the CaptureEvent
    uint32_t number;           // 1, 2, ... in file order

    cap::Kind kind() const { return static_cast<cap::Kind>(hdr.Kind); }
    bool frame() const { return kind() == cap::Kind::Sent || kind() == cap::Kind::Received; }
    // For a frame: its header's Id; for an event: the event's Id word.
    uint32_t id() const;
    cap::CaptureEvent event() const;
    // The payload of a frame (what follows the 12-byte header).
    const uint8_t *payload() const { return body.data() + kbt::msg::kHdrLen; }
    size_t payload_len() const {
        return body.size() > kbt::msg::kHdrLen ? body.size() - kbt::msg::kHdrLen : 0;
    }
};

struct CaptureFile {
    bool secrets_kept = false; // the section comment says so
    std::string application;   // shb_userappl
    std::vector<Entry> entries;
};

// Reads the whole file; false with *error on anything that is not a capture
// file of this format written in this host's byte order.
bool ReadCaptureFile(const std::string &path, CaptureFile *out, std::string *error);

// One decoded field of a message.
struct Field {
    std::string name;
    enum class Type { Hex, Int, Text, Bytes } type;
    int64_t num;      // Hex and Int
    std::string text; // Text and Bytes (the raw bytes)
    bool redacted;    // a secret field of a redacted frame
};

// The fields of a frame's payload, by direction and identifier, in their
// order on the wire. A payload shorter than its layout gives the fields that
// it holds.
std::vector<Field> DecodeFields(cap::Kind kind, uint32_t id, const uint8_t *payload, size_t len,
                                bool redacted);
// Where a service message keeps a word field ("hdl", "ctx"): its payload
// offset, or -1.
long ServiceFieldOffset(uint32_t id, const char *name);

// The message's name ("SetDevNameReq", "BtStateInd") and the text of
// kbt-simd's per-message log for it.
std::string MessageName(const Entry &e);
std::string MessageText(const Entry &e);
// The event's name ("LinkLost") and its fields as "key=value" text.
std::string EventName(uint8_t event);
std::string EventText(const Entry &e);
// "sent", "received", "event".
const char *KindName(cap::Kind kind);
// Wall time as "2026-12-21T11:40:50.101676213Z".
std::string WallTime(uint64_t ns);

} // namespace kbtcap

#endif // KBT_CAPTUREFILE_H
