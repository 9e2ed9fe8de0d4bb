/*
 * Turns a pcapng capture into numbered entries, and an entry into named fields or log text.
 * ReadCaptureFile loads the file into memory and walks its blocks, checking the section and
 * interface blocks before it accepts packets. Each packet it keeps becomes an Entry that owns a
 * copy of its message bytes. DecodeFields then picks a layout table by direction and identifier
 * and reads the payload through it, while MessageText and EventText give one-line text instead.
 * The tables hold offsets taken from the protocol structs, so a changed struct moves the offsets
 * with it, but a new message or field needs a table row here.
 */
#include "CaptureFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "describe.h"
#include "wire.h"

namespace kbtcap {
namespace {

namespace msg = kbt::msg;
using msg::Id;

// Copying the bytes avoids a misaligned read, as p may point anywhere in a block. The result is in
// host byte order, which is why ReadCaptureFile refuses files written in the other one.
uint32_t U32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
uint32_t Pad4(uint32_t n) { return (n + 3u) & ~3u; }

// The options of a section header block: the comment and the application.
void ReadShbOptions(const uint8_t *p, size_t n, CaptureFile *out) {
    // p points just past the fixed part of the block and n excludes the trailing length word, so n
    // may be 0 and the loop then does nothing.
    size_t off = 0;
    while (off + 4 <= n) {
        uint16_t code;
        uint16_t len;
        std::memcpy(&code, p + off, 2);
        std::memcpy(&len, p + off + 2, 2);
        off += 4;
        // A value that would run past the block ends the parsing quietly. What was read before it
        // stays in out, and the file is not rejected for it.
        if (code == cap::kOptEnd || off + len > n) break;
        const std::string value(reinterpret_cast<const char *>(p + off), len);
        // The phrase may stand anywhere in the comment text. Once set, the flag stays set for the
        // whole file, whereas a later application option replaces an earlier one.
        if (code == cap::kOptComment && value.find("secrets kept") != std::string::npos)
            out->secrets_kept = true;
        if (code == cap::kOptShbUserAppl) out->application = value;
        // The length field counts the value without its padding, so a 5-byte value moves off by 8
        // to reach the next option header.
        off += Pad4(len);
    }
}

// A field of the layout: a word, a text of a fixed width, or bytes (to the
// end of the frame when width is 0).
struct Spec {
    const char *name;
    Field::Type type;
    // Counted from the start of the payload, after the frame header. Rows must stand in rising
    // offset order, because DecodeFields stops at the first one beyond the payload.
    size_t off;
    size_t width; // Text and Bytes; 0: to the end
};

using T = Field::Type;

// Takes offsets from the message structs, so the tables follow the real layout, including any
// struct padding.
#define OFF(type, field) offsetof(msg::type, field)

// The layouts of the requests (library to service).
std::vector<Spec> RequestSpecs(uint32_t id) {
    // An identifier without a row gives an empty list, so such a request decodes to no fields.
    // ServiceSpecs treats unlisted identifiers differently.
    switch (static_cast<Id>(id)) {
    case Id::CreatHdl: return {{"zero", T::Int, 0, 0}, {"hdl", T::Hex, OFF(CreatHdlReq, Hdl), 0}};
    case Id::DelHdl: return {{"hdl", T::Hex, 0, 0}};
    case Id::OpenBt:
        return {{"power", T::Int, OFF(OpenBtReq, PowerPort), 0},
                {"reset", T::Int, OFF(OpenBtReq, RstPort), 0},
                {"hdl", T::Hex, OFF(OpenBtReq, Hdl), 0},
                {"ctx", T::Hex, OFF(OpenBtReq, Ctx), 0}};
    case Id::CloseBt:
    case Id::GetPairRecord:
    case Id::GetDevName:
    case Id::GetScanMode:
    case Id::SppStart:
    case Id::SppStop:
    case Id::FtpClose:
        return {{"hdl", T::Hex, OFF(HdlCtxReq, Hdl), 0}, {"ctx", T::Hex, OFF(HdlCtxReq, Ctx), 0}};
    case Id::PairConfirm:
    case Id::PairActive:
        // Both messages share one struct and differ only in what the word and the string mean, so
        // id picks just the names. The same is done below wherever cases are grouped and a name
        // depends on id.
        return {{id == Word(Id::PairConfirm) ? "answer" : "flag", T::Int, OFF(WordStrReq, Word), 0},
                {id == Word(Id::PairConfirm) ? "addr" : "devinfo", T::Text, OFF(WordStrReq, Str),
                 msg::kStrField},
                {"hdl", T::Hex, OFF(WordStrReq, Hdl), 0},
                {"ctx", T::Hex, OFF(WordStrReq, Ctx), 0}};
    case Id::DelPairRecord:
    case Id::SetScanMode:
        return {
            {id == Word(Id::DelPairRecord) ? "index" : "mode", T::Int, OFF(WordHdlCtxReq, Word), 0},
            {"hdl", T::Hex, OFF(WordHdlCtxReq, Hdl), 0},
            {"ctx", T::Hex, OFF(WordHdlCtxReq, Ctx), 0}};
    case Id::SetDevName:
    case Id::FtpOpen:
    case Id::SppConnect:
        return {{id == Word(Id::SppConnect) ? "addr" : "name", T::Text, OFF(StrReq, Str),
                 msg::kStrField},
                {"hdl", T::Hex, OFF(StrReq, Hdl), 0},
                {"ctx", T::Hex, OFF(StrReq, Ctx), 0}};
    case Id::SppSend:
        return {{"hdl", T::Hex, OFF(SppSendReq, Hdl), 0},
                {"ctx", T::Hex, OFF(SppSendReq, Ctx), 0},
                {"datalen", T::Int, OFF(SppSendReq, Len), 0},
                {"data", T::Bytes, OFF(SppSendReq, Data), 0}};
    case Id::FtpPush:
        return {{"remotedir", T::Text, OFF(FtpPushReq, RemoteDir), msg::kPathField},
                {"remotename", T::Text, OFF(FtpPushReq, RemoteName), msg::kPathField},
                {"localdir", T::Text, OFF(FtpPushReq, LocalDir), msg::kPathField},
                {"localname", T::Text, OFF(FtpPushReq, LocalName), msg::kPathField},
                {"hdl", T::Hex, OFF(FtpPushReq, Hdl), 0},
                {"ctx", T::Hex, OFF(FtpPushReq, Ctx), 0}};
    default: return {};
    }
}

// The layouts of what the service sends.
std::vector<Spec> ServiceSpecs(uint32_t id) {
    // The same identifier can have another layout here than in RequestSpecs, as OpenBt does, so
    // the direction must be known before a table is chosen.
    switch (static_cast<Id>(id)) {
    case Id::BtState:
        return {{"hdl", T::Hex, OFF(BtStateInd, Hdl), 0},
                {"ver1", T::Text, OFF(BtStateInd, VerInfo1), msg::kVerField},
                {"ver2", T::Text, OFF(BtStateInd, VerInfo2), msg::kVerField},
                {"value", T::Int, OFF(BtStateInd, Value), 0},
                {"state", T::Int, OFF(BtStateInd, BtState), 0}};
    case Id::OpenBt:
        return {{"result", T::Int, OFF(OpenBtRsp, Result), 0},
                {"openmode", T::Int, OFF(OpenBtRsp, OpenModeFlag), 0},
                {"hdl", T::Hex, OFF(OpenBtRsp, Hdl), 0},
                {"ctx", T::Hex, OFF(OpenBtRsp, Ctx), 0}};
    case Id::PairInfo:
        return {{"hdl", T::Hex, OFF(PairInfoInd, Hdl), 0},
                {"block1", T::Bytes, OFF(PairInfoInd, Block1), msg::kStrField},
                {"block2", T::Bytes, sizeof(msg::PairInfoInd), 0}};
    case Id::PairStatus:
        return {{"hdl", T::Hex, OFF(PairStatusInd, Hdl), 0},
                {"value", T::Int, OFF(PairStatusInd, Value), 0},
                {"block", T::Bytes, sizeof(msg::PairStatusInd), 0}};
    case Id::GetPairRecord:
        return {{"result", T::Int, OFF(GetPairRecordRsp, Result), 0},
                {"hdl", T::Hex, OFF(GetPairRecordRsp, Hdl), 0},
                {"ctx", T::Hex, OFF(GetPairRecordRsp, Ctx), 0},
                {"count", T::Int, OFF(GetPairRecordRsp, Value), 0},
                {"records", T::Bytes, sizeof(msg::GetPairRecordRsp), 0}};
    case Id::GetDevName:
        return {{"result", T::Int, OFF(GetDevNameRsp, Result), 0},
                {"name", T::Text, OFF(GetDevNameRsp, Name), msg::kStrField},
                {"hdl", T::Hex, OFF(GetDevNameRsp, Hdl), 0},
                {"ctx", T::Hex, OFF(GetDevNameRsp, Ctx), 0}};
    case Id::GetScanMode:
    case Id::SppSend:
        return {
            {"result", T::Int, OFF(ResultWordRsp, Result), 0},
            {id == Word(Id::GetScanMode) ? "mode" : "value", T::Int, OFF(ResultWordRsp, Word), 0},
            {"hdl", T::Hex, OFF(ResultWordRsp, Hdl), 0},
            {"ctx", T::Hex, OFF(ResultWordRsp, Ctx), 0}};
    case Id::SppData:
        return {{"hdl", T::Hex, OFF(SppDataInd, Hdl), 0},
                {"datalen", T::Int, OFF(SppDataInd, Len), 0},
                {"data", T::Bytes, sizeof(msg::SppDataInd), 0}};
    case Id::SppState:
    case Id::FtpState:
        return {{"hdl", T::Hex, OFF(StateInd, Hdl), 0},
                {"value", T::Int, OFF(StateInd, Value), 0},
                {"state", T::Int, OFF(StateInd, State), 0}};
    case Id::CreatHdl:
    // Listed so that they do not fall into the default, which would read a result, a handle and a
    // context from them.
    case Id::DelHdl: return {};
    default:
        // Any identifier not listed above, including an unknown one, is decoded as a plain result
        // answer.
        return {{"result", T::Int, OFF(ResultRsp, Result), 0},
                {"hdl", T::Hex, OFF(ResultRsp, Hdl), 0},
                {"ctx", T::Hex, OFF(ResultRsp, Ctx), 0}};
    }
}

#undef OFF

// True when the field lies in a secret part of the message.
bool IsSecret(cap::Kind kind, uint32_t id, const Spec &s) {
    // The field's first byte decides: it is secret when that byte falls within one of the parts.
    // With a part at offset 4 and length 8, fields starting at 4 to 11 match and one at 12 does
    // not.
    const cap::SecretFields f = cap::Secrets(kind, id);
    for (uint32_t i = 0; i < f.n; ++i) {
        const size_t start = f.part[i].Off;
        // A length of 0 means that the part runs to the end of the message, like a width of 0 in
        // Spec.
        const size_t end = f.part[i].Len == 0 ? SIZE_MAX : start + f.part[i].Len;
        if (s.off >= start && s.off < end) return true;
    }
    return false;
}

std::string Hex(uint64_t v) {
    // The longest result is "0x", 16 digits and the terminator, 19 bytes in all.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

} // namespace

// A frame too short to hold its first word gives 0, and so does an event whose body is cut, since
// event() then returns zeros.
uint32_t Entry::id() const {
    if (frame()) return body.size() >= 4 ? U32(body.data()) : 0;
    return event().Id;
}

cap::CaptureEvent Entry::event() const {
    cap::CaptureEvent ev{};
    // Anything but a complete event leaves the struct zeroed, so callers need no check of their
    // own. A body longer than the struct is accepted and its extra bytes are ignored.
    if (kind() == cap::Kind::Event && body.size() >= sizeof ev)
        std::memcpy(&ev, body.data(), sizeof ev);
    return ev;
}

// When the file cannot be opened, *out is left as it was. After that *out is reset first, so a
// failure further on leaves the entries read up to that point; use them only if the result is
// true.
bool ReadCaptureFile(const std::string &path, CaptureFile *out, std::string *error) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);

    *out = CaptureFile{};
    size_t off = 0;
    bool have_shb = false;
    bool have_idb = false;
    uint32_t number = 0;
    // Twelve bytes are the smallest block: type, length and the repeated length. A shorter tail
    // ends the loop without an error.
    while (off + 12 <= data.size()) {
        const uint32_t type = U32(&data[off]);
        const uint32_t len = U32(&data[off + 4]);
        // This comes before the length check because the section header's type reads the same in
        // both byte orders but its length does not. A length of 28 would read as 0x1c000000 and be
        // reported as a cut block, hiding the real cause.
        if (type == cap::kBlockShb && off + 12 <= data.size() &&
            U32(&data[off + 8]) != cap::kByteOrderMagic) {
            *error = path + ": written in the other byte order, or not pcapng";
            return false;
        }
        // The lower bound also keeps the loop moving, since a length of 0 would leave off where it
        // is.
        if (len < 12 || len % 4 != 0 || off + len > data.size()) {
            *error = path + ": a block at byte " + std::to_string(off) + " is cut or malformed";
            return false;
        }
        const uint8_t *b = &data[off];
        if (type == cap::kBlockShb) {
            // 24 bytes of fixed fields plus the trailing length word make 28. Without this check,
            // len - 28 below would wrap to a huge option size.
            if (len < 28) {
                *error = path + ": short section header";
                return false;
            }
            have_shb = true;
            ReadShbOptions(b + 24, len - 28, out);
        } else if (type == cap::kBlockIdb) {
            // The link type is the first field after the block's type and length. Refusing other
            // types here keeps ordinary network captures from being read as this format.
            uint16_t link;
            std::memcpy(&link, b + 8, 2);
            if (link != cap::kLinkType) {
                *error = path + ": link type " + std::to_string(link) + ", not " +
                         std::to_string(cap::kLinkType);
                return false;
            }
            have_idb = true;
        } else if (type == cap::kBlockEpb) {
            // Captured length sits at byte 20 and packet data at byte 28. A block too short for
            // these fields gets 0, which the next test rejects as smaller than the pseudo-header.
            const uint32_t caplen = len >= 32 ? U32(b + 20) : 0;
            if (!have_shb || !have_idb || caplen < sizeof(cap::CaptureHdr) || 28 + caplen > len) {
                *error = path + ": a packet at byte " + std::to_string(off) + " is malformed";
                return false;
            }
            Entry e;
            std::memcpy(&e.hdr, b + 28, sizeof e.hdr);
            // HdrLen may exceed the struct known here. The extra header bytes are then skipped,
            // because the body starts at HdrLen and not at the size of the struct.
            if (e.hdr.Magic != cap::kMagic || e.hdr.HdrLen < sizeof e.hdr ||
                e.hdr.HdrLen > caplen) {
                *error = path + ": packet " + std::to_string(number + 1) +
                         " has no capture pseudo-header";
                return false;
            }
            // With HdrLen 40 and caplen 100 the body is 60 bytes. When the two are equal it is
            // empty, and id() and payload_len() then give 0.
            e.body.assign(b + 28 + e.hdr.HdrLen, b + 28 + caplen);
            // Counts packets only, so section, interface and skipped blocks leave no gaps in the
            // numbering.
            e.number = ++number;
            out->entries.push_back(std::move(e));
        }
        // Blocks of other types reach this line untouched and are passed over by their length.
        off += len;
    }
    // Reached by an empty file, or by one whose blocks include no section header.
    if (!have_shb) {
        *error = path + ": not a pcapng file";
        return false;
    }
    return true;
}

std::vector<Field> DecodeFields(cap::Kind kind, uint32_t id, const uint8_t *payload, size_t len,
                                bool redacted) {
    const simd::Reader r(payload, len);
    std::vector<Field> out;
    // Any kind other than Sent uses the service tables, so callers should pass frames only.
    for (const Spec &s : kind == cap::Kind::Sent ? RequestSpecs(id) : ServiceSpecs(id)) {
        // Bytes may start exactly at the end, which gives an empty field: a PairStatus that ends
        // after its fixed struct still lists "block". Stopping for larger offsets also keeps len -
        // s.off below from wrapping.
        if (s.off >= len && !(s.type == T::Bytes && s.off == len)) break;
        // The flag only marks the field. Its value is still filled from the payload, and the
        // caller decides how to show it.
        Field f{s.name, s.type, 0, {}, redacted && IsSecret(kind, id, s)};
        switch (s.type) {
        case T::Hex: f.num = r.u32(s.off); break;
        case T::Int: f.num = r.i32(s.off); break;
        case T::Text: f.text = r.text(s.off, s.width); break;
        case T::Bytes: {
            // The size comes from the payload and not from the decoded "datalen", so the two can
            // disagree in a cut frame.
            size_t n = s.width == 0 ? len - s.off : std::min(s.width, len - s.off);
            // SppSendReq and SppDataInd carry the data length in a field.
            f.text.assign(reinterpret_cast<const char *>(payload + s.off), n);
            break;
        }
        }
        out.push_back(std::move(f));
    }
    return out;
}

// Offset 0 is a valid answer, so test for a negative result. BtState, for instance, has "hdl" but
// no "ctx" and gives -1 for the latter.
long ServiceFieldOffset(uint32_t id, const char *name) {
    for (const Spec &s : ServiceSpecs(id))
        if (std::strcmp(s.name, name) == 0) return static_cast<long>(s.off);
    return -1;
}

// The direction picks the name table, because a request and its answer can share an identifier.
std::string MessageName(const Entry &e) {
    if (e.kind() == cap::Kind::Sent) return simd::RequestName(e.id());
    return simd::ServiceMsgName(e.id());
}

std::string MessageText(const Entry &e) {
    // For a body no longer than the frame header the length is 0, so the reader is given no
    // payload bytes.
    const simd::Reader r(e.payload(), e.payload_len());
    if (e.kind() == cap::Kind::Sent) return simd::DescribeRequest(e.id(), r);
    return simd::DescribeServiceMsg(e.id(), r);
}

std::string EventName(uint8_t event) {
    switch (static_cast<cap::Event>(event)) {
    case cap::Event::CaptureOn: return "CaptureOn";
    case cap::Event::LinkLost: return "LinkLost";
    case cap::Event::LinkUp: return "LinkUp";
    case cap::Event::RequestFailed: return "RequestFailed";
    case cap::Event::RequestRefused: return "RequestRefused";
    case cap::Event::LineChange: return "LineChange";
    }
    // A value without an enumerator keeps its number, so the event can still be told apart in the
    // output.
    return "Event" + std::to_string(event);
}

std::string EventText(const Entry &e) {
    const cap::CaptureEvent ev = e.event();
    // The event code is in the pseudo-header, while its values are in the body. Value1 and Value2
    // change meaning with the code, so each case labels them itself.
    switch (static_cast<cap::Event>(e.hdr.Event)) {
    case cap::Event::CaptureOn: return "file=" + std::to_string(ev.Value1);
    case cap::Event::LinkLost: return "inflight=" + std::to_string(ev.Value1);
    case cap::Event::LinkUp: return "reconnects=" + std::to_string(ev.Value1);
    case cap::Event::RequestFailed:
    case cap::Event::RequestRefused:
        return "id=" + std::to_string(ev.Id) + "(" + simd::RequestName(ev.Id) +
               ") ctx=" + Hex(ev.Ctx) + " result=" + std::to_string(ev.Value1) + "(" +
               simd::ResultName(ev.Value1) + ")";
    case cap::Event::LineChange:
        return "port=" + std::to_string(ev.Value1) + " level=" + std::to_string(ev.Value2) +
               " ctx=" + Hex(ev.Ctx);
    }
    // For an unknown event the four words are printed under neutral names, so nothing is lost.
    return "id=" + std::to_string(ev.Id) + " ctx=" + Hex(ev.Ctx) +
           " value1=" + std::to_string(ev.Value1) + " value2=" + std::to_string(ev.Value2);
}

const char *KindName(cap::Kind kind) {
    switch (kind) {
    case cap::Kind::Sent: return "sent";
    case cap::Kind::Received: return "received";
    case cap::Kind::Event: return "event";
    }
    // The kind is cast from the header without a range check, so a value outside the enum can
    // arrive here.
    return "?";
}

// The result is in UTC. 1500000000 ns splits into 1 s and 500000000 ns and gives
// "1970-01-01T00:00:01.500000000Z".
std::string WallTime(uint64_t ns) {
    const auto secs = static_cast<time_t>(ns / 1000000000u);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // Appended after the 19 characters from strftime, which has no format for nanoseconds. The
    // zero padding matters: 5 ns must print as ".000000005", not ".5".
    std::snprintf(buf + n, sizeof buf - n, ".%09lluZ",
                  static_cast<unsigned long long>(ns % 1000000000u));
    return buf;
}

} // namespace kbtcap
