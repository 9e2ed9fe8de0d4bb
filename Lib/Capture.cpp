// The capture writer: which handles capture into which file, the pcapng
// blocks, redaction of the secret fields, the size limit with rotation, and
// the end of capture on a write failure. One process-wide mutex orders all
// of it; it is taken only while some handle captures.
#define KBT_LOG_MODULE "Capture"

#include "Capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "BtLibHdl.h"
#include "ClockNs.h"
#include "HdlRegistry.h"
#include "LibLog.h"
#include "WriteAll.h"

namespace kbt {

std::atomic<uint32_t> CaptureHandles{0};

namespace {

namespace cap = kbt::cap;

constexpr size_t kPathMax = 512;

// One capture file and the rotation state of its name.
struct Sink {
    int fd;
    uint32_t limit;
    bool keep_secrets;
    uint64_t size;    // bytes in the current file
    uint32_t file_no; // files begun so far, less one
    uint32_t users;   // handles that write into it
    bool env;         // the KBT_CAPTURE file, kept for the process
    char path[kPathMax];
};

// A capturing handle: its sink and the numbering of its entries on the
// current link.
struct Slot {
    BtLibHdl *hdl;
    Sink *sink;
    uint32_t gen;
    uint32_t seq[2]; // sent, received
    bool lost;       // the link went; the next announcement begins a new one
};

std::mutex g_mu;
Slot g_slots[kMaxHandles];
uint32_t g_used = 0; // slots in use: g_slots[0 .. g_used)
Sink *g_env = nullptr;
bool g_env_read = false;

uint32_t Pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Appends a pcapng option (code, length, value padded to 4 bytes).
uint32_t PutOption(unsigned char *out, uint16_t code, const void *value, uint16_t len) {
    std::memcpy(out, &code, 2);
    std::memcpy(out + 2, &len, 2);
    std::memcpy(out + 4, value, len);
    std::memset(out + 4 + len, 0, Pad4(len) - len);
    return 4 + Pad4(len);
}

// The option that ends a block's options.
uint32_t PutEnd(unsigned char *out) {
    std::memset(out, 0, 4);
    return 4;
}

void Put32(unsigned char *out, uint32_t v) { std::memcpy(out, &v, 4); }

// The section header and the one interface: written at the start of every
// file. The section's comment says whether the secrets were kept.
bool WriteFileHeader(Sink &s) {
    unsigned char b[256];
    uint32_t n = 0;
    Put32(b, cap::kBlockShb);
    n = 8;
    Put32(b + n, cap::kByteOrderMagic);
    const uint16_t major = 1;
    const uint16_t minor = 0;
    std::memcpy(b + n + 4, &major, 2);
    std::memcpy(b + n + 6, &minor, 2);
    const int64_t section_len = -1;
    std::memcpy(b + n + 8, &section_len, 8);
    n += 16;
    static const char kAppl[] = "libkbt " KBT_VERSION;
    n += PutOption(b + n, cap::kOptShbUserAppl, kAppl, sizeof kAppl - 1);
    static const char kKept[] = "kbt capture v1; secrets kept";
    static const char kRedacted[] = "kbt capture v1; secrets redacted";
    if (s.keep_secrets)
        n += PutOption(b + n, cap::kOptComment, kKept, sizeof kKept - 1);
    else
        n += PutOption(b + n, cap::kOptComment, kRedacted, sizeof kRedacted - 1);
    n += PutEnd(b + n);
    n += 4;
    Put32(b + 4, n);
    Put32(b + n - 4, n);

    const uint32_t idb = n;
    Put32(b + idb, cap::kBlockIdb);
    n += 8;
    const uint16_t link = cap::kLinkType;
    const uint16_t reserved = 0;
    std::memcpy(b + n, &link, 2);
    std::memcpy(b + n + 2, &reserved, 2);
    Put32(b + n + 4, cap::kPacketMax);
    n += 8;
    const uint8_t tsresol = 9; // nanoseconds
    n += PutOption(b + n, cap::kOptIfTsresol, &tsresol, 1);
    n += PutEnd(b + n);
    n += 4;
    Put32(b + idb + 4, n - idb);
    Put32(b + n - 4, n - idb);

    if (!WriteAll(s.fd, b, n)) return false;
    s.size = n;
    return true;
}

// A new file at the sink's path: never one that exists, never through a
// link, readable by the owner only whatever the umask.
bool CreateFile(Sink &s) {
    s.fd = ::open(s.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (s.fd < 0) return false;
    if (::fchmod(s.fd, S_IRUSR | S_IWUSR) != 0) {
        const int err = errno;
        ::close(s.fd);
        s.fd = -1;
        ::unlink(s.path);
        errno = err;
        return false;
    }
    return true;
}

void RecordOpenFailure(const char *op, const char *path) {
    const int err = errno;
    KBT_LOGE("Capture Open Error,Op=%s,Err=%d-%s,File=%s", op, err, std::strerror(err), path);
}

// "%p" in the path stands for the process id, so that every process of a
// session started with one KBT_CAPTURE writes its own file.
bool ExpandPath(const char *in, char (&out)[kPathMax]) {
    size_t o = 0;
    for (size_t i = 0; in[i] != '\0'; ++i) {
        if (in[i] == '%' && in[i + 1] == 'p') {
            const int n =
                std::snprintf(out + o, sizeof out - o, "%ld", static_cast<long>(getpid()));
            if (n < 0 || static_cast<size_t>(n) >= sizeof out - o) return false;
            o += static_cast<size_t>(n);
            ++i;
            continue;
        }
        if (o + 1 >= sizeof out) return false;
        out[o++] = in[i];
    }
    out[o] = '\0';
    // The rotated file's name must fit too.
    return o > 0 && o + 3 < sizeof out;
}

bool WriteEntry(Slot &slot, cap::Kind kind, cap::Event event, uint16_t flags,
                const unsigned char *body, uint32_t len);
bool WriteCaptureOn(Slot &slot);

Sink *OpenSink(const char *path, uint32_t flags, uint32_t limit, bool env) {
    auto *s = new (std::nothrow) Sink{};
    if (s == nullptr) {
        KBT_LOGE("Capture Open Error,Op=%s,File=%s", "malloc", path);
        return nullptr;
    }
    s->fd = -1;
    s->limit = limit == 0 ? cap::kLimitDefault : (limit < cap::kLimitMin ? cap::kLimitMin : limit);
    s->keep_secrets = (flags & KBT_CAPTURE_KEEP_SECRETS) != 0;
    s->env = env;
    if (!ExpandPath(path, s->path)) {
        errno = ENAMETOOLONG;
        RecordOpenFailure("path", path);
        delete s;
        return nullptr;
    }
    if (!CreateFile(*s)) {
        RecordOpenFailure("open", s->path);
        delete s;
        return nullptr;
    }
    if (!WriteFileHeader(*s)) {
        RecordOpenFailure("write", s->path);
        ::close(s->fd);
        delete s;
        return nullptr;
    }
    KBT_LOGI("Capture On,File=%s,Limit=%u,Secrets=%s", s->path, static_cast<unsigned>(s->limit),
             s->keep_secrets ? "kept" : "redacted");
    return s;
}

void CloseSink(Sink *s) {
    if (s->fd >= 0) ::close(s->fd);
    s->fd = -1;
}

Slot *FindSlot(const BtLibHdl *hdl) {
    for (uint32_t i = 0; i < g_used; ++i)
        if (g_slots[i].hdl == hdl) return &g_slots[i];
    return nullptr;
}

// Takes the slot out of the table; the sink goes with its last user unless
// it is the KBT_CAPTURE file.
void RemoveSlot(Slot *slot) {
    Sink *s = slot->sink;
    *slot = g_slots[--g_used];
    CaptureHandles.store(g_used, std::memory_order_relaxed);
    if (--s->users == 0 && !s->env) {
        CloseSink(s);
        delete s;
    }
}

void AddSlot(BtLibHdl *hdl, Sink *s) {
    Slot &slot = g_slots[g_used++];
    slot = Slot{hdl, s, hdl->Reconnects.load(), {0, 0}, false};
    ++s->users;
    CaptureHandles.store(g_used, std::memory_order_relaxed);
    (void)WriteCaptureOn(slot);
}

// A write failed: capture ends for every handle of this file, with this one
// record; no request waits for it or fails because of it.
void FailSink(Sink *s, const char *op) {
    const int err = errno;
    KBT_LOGE("Capture Off,Op=%s,Err=%d-%s,File=%s", op, err, std::strerror(err), s->path);
    // A block written in part goes again, so the file ends on a whole entry.
    if (s->fd >= 0 && ::ftruncate(s->fd, static_cast<off_t>(s->size)) != 0) {
        // Nothing more can be done for the file; the record above says why.
    }
    CloseSink(s);
    for (uint32_t i = 0; i < g_used;) {
        if (g_slots[i].sink == s)
            RemoveSlot(&g_slots[i]);
        else
            ++i;
    }
}

// The next file: the full one keeps its data under PATH.1 (replacing the one
// before), and PATH is created new.
bool Rotate(Sink &s) {
    CloseSink(&s);
    char old[kPathMax + 4];
    std::snprintf(old, sizeof old, "%s.1", s.path);
    if (::rename(s.path, old) != 0) return false;
    if (!CreateFile(s)) return false;
    ++s.file_no;
    return WriteFileHeader(s);
}

// False when the write failed and capture ended for the file: slot and
// sink may be gone then.
bool WriteEntry(Slot &slot, cap::Kind kind, cap::Event event, uint16_t flags,
                const unsigned char *body, uint32_t len) {
    Sink *s = slot.sink;
    if (s->fd < 0) return false;
    uint32_t gen = slot.hdl->Reconnects.load(std::memory_order_relaxed);
    // The announcement on a new link goes out before the handle counts the
    // reconnect; it is the first entry of the new link.
    if (kind == cap::Kind::Event && event == cap::Event::LinkLost) slot.lost = true;
    if (slot.lost && kind == cap::Kind::Sent && len >= 4 &&
        body[0] == msg::Word(msg::Id::CreatHdl) && body[1] == 0 && body[2] == 0 && body[3] == 0) {
        slot.lost = false;
        ++gen;
    }
    if (gen != slot.gen) {
        slot.gen = gen;
        slot.seq[0] = 0;
        slot.seq[1] = 0;
    }
    const uint32_t packet = static_cast<uint32_t>(sizeof(cap::CaptureHdr)) + len;
    const uint32_t total = 28 + Pad4(packet) + 4;
    if (s->size + total > s->limit) {
        if (!Rotate(*s)) {
            FailSink(s, "rotate");
            return false;
        }
        // A new file begins with the entry that says which one it is.
        if (!WriteCaptureOn(slot)) return false;
    }

    cap::CaptureHdr h{};
    h.Magic = cap::kMagic;
    h.Version = cap::kVersion;
    h.HdrLen = sizeof h;
    h.Kind = static_cast<uint8_t>(kind);
    h.Event = kind == cap::Kind::Event ? static_cast<uint8_t>(event) : 0;
    h.Flags = flags | (s->keep_secrets ? cap::kFlagSecrets : 0);
    h.Pid = static_cast<uint32_t>(getpid());
    h.Hdl = slot.hdl->HdlWord;
    h.LinkGen = gen;
    if (kind != cap::Kind::Event) {
        h.Flags |= cap::kFlagSeq;
        h.Seq = slot.seq[kind == cap::Kind::Sent ? 0 : 1]++;
    }
    h.WallNs = ClockNs(CLOCK_REALTIME);
    h.MonotonicNs = ClockNs(CLOCK_MONOTONIC);

    alignas(8) unsigned char b[28 + cap::kPacketMax + 8];
    Put32(b, cap::kBlockEpb);
    Put32(b + 4, total);
    Put32(b + 8, 0); // interface
    Put32(b + 12, static_cast<uint32_t>(h.WallNs >> 32));
    Put32(b + 16, static_cast<uint32_t>(h.WallNs));
    Put32(b + 20, packet);
    Put32(b + 24, packet);
    std::memcpy(b + 28, &h, sizeof h);
    if (len != 0) std::memcpy(b + 28 + sizeof h, body, len);
    std::memset(b + 28 + packet, 0, Pad4(packet) - packet);
    Put32(b + total - 4, total);
    if (!WriteAll(s->fd, b, total)) {
        FailSink(s, "write");
        return false;
    }
    s->size += total;
    return true;
}

bool WriteCaptureOn(Slot &slot) {
    const cap::CaptureEvent ev{0, 0, static_cast<int32_t>(slot.sink->file_no), 0};
    unsigned char body[sizeof ev];
    std::memcpy(body, &ev, sizeof ev);
    return WriteEntry(slot, cap::Kind::Event, cap::Event::CaptureOn, 0, body, sizeof body);
}

// Replaces the secret fields of a frame (payload offsets) unless the file
// keeps them; true when something was replaced.
bool Redact(const Sink &s, cap::Kind kind, unsigned char *frame, uint32_t len) {
    if (s.keep_secrets || len < msg::kHdrLen) return false;
    msg::Hdr hdr;
    std::memcpy(&hdr, frame, sizeof hdr);
    const cap::SecretFields f = cap::Secrets(kind, hdr.Id);
    bool any = false;
    for (uint32_t i = 0; i < f.n; ++i) {
        const uint32_t start = msg::kHdrLen + f.part[i].Off;
        if (start >= len) continue;
        uint32_t n = f.part[i].Len == 0 ? len - start : f.part[i].Len;
        if (n > len - start) n = len - start;
        std::memset(frame + start, cap::kRedactByte, n);
        any = true;
    }
    return any;
}

void WriteFrame(BtLibHdl *hdl, cap::Kind kind, unsigned char *frame, uint32_t len) {
    std::lock_guard<std::mutex> guard(g_mu);
    Slot *slot = FindSlot(hdl);
    if (slot == nullptr) return;
    const uint16_t flags = Redact(*slot->sink, kind, frame, len) ? cap::kFlagRedacted : 0;
    (void)WriteEntry(*slot, kind, cap::Event::CaptureOn, flags, frame, len);
}

uint32_t EnvNumber(const char *name, uint32_t fallback) {
    const char *v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char *end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 0);
    if (end == v || *end != '\0' || n > 0xFFFFFFFFul) {
        KBT_LOGW("Capture Env Ignored,%s=%s", name, v);
        return fallback;
    }
    return static_cast<uint32_t>(n);
}

} // namespace

void Capture_Attach(BtLibHdl *hdl) {
    std::lock_guard<std::mutex> guard(g_mu);
    if (!g_env_read) {
        g_env_read = true;
        const char *path = std::getenv("KBT_CAPTURE");
        if (path != nullptr && *path != '\0') {
            const uint32_t flags =
                EnvNumber("KBT_CAPTURE_KEEP_SECRETS", 0) != 0 ? KBT_CAPTURE_KEEP_SECRETS : 0;
            g_env = OpenSink(path, flags, EnvNumber("KBT_CAPTURE_LIMIT", 0), true);
        }
    }
    if (g_env != nullptr && g_env->fd >= 0 && FindSlot(hdl) == nullptr && g_used < kMaxHandles)
        AddSlot(hdl, g_env);
}

void Capture_Detach(BtLibHdl *hdl) {
    if (!Capturing()) return;
    std::lock_guard<std::mutex> guard(g_mu);
    if (Slot *slot = FindSlot(hdl)) RemoveSlot(slot);
}

BtRet Capture_Set(BtLibHdl *hdl, const char *path, uint32_t flags, uint32_t limit) {
    Sink *s = nullptr;
    if (path != nullptr) {
        s = OpenSink(path, flags, limit, false);
        if (s == nullptr) return BT_ERR_FAIL;
    }
    std::lock_guard<std::mutex> guard(g_mu);
    if (Slot *slot = FindSlot(hdl)) RemoveSlot(slot);
    if (s != nullptr) {
        if (g_used >= kMaxHandles) {
            CloseSink(s);
            delete s;
            return BT_ERR_FAIL;
        }
        KBT_LOGI("Capture Set,Hdl=0x%x,File=%s", hdl->HdlWord, s->path);
        AddSlot(hdl, s);
    } else {
        KBT_LOGI("Capture Set,Hdl=0x%x,File=%s", hdl->HdlWord, "-");
    }
    return BT_OK;
}

void Capture_WriteSent(BtLibHdl *hdl, uint32_t id, const void *payload, uint32_t len) {
    if (len > msg::kPayloadMax) return;
    alignas(8) unsigned char frame[msg::kFrameMax];
    const msg::Hdr hdr{id, msg::kTypeReq, len};
    std::memcpy(frame, &hdr, sizeof hdr);
    if (len != 0) {
        if (payload != nullptr)
            std::memcpy(frame + sizeof hdr, payload, len);
        else
            std::memset(frame + sizeof hdr, 0, len);
    }
    WriteFrame(hdl, cap::Kind::Sent, frame, msg::kHdrLen + len);
}

void Capture_WriteReceived(BtLibHdl *hdl, const unsigned char *frame, uint32_t len) {
    if (len > msg::kFrameMax) len = msg::kFrameMax;
    alignas(8) unsigned char copy[msg::kFrameMax];
    std::memcpy(copy, frame, len);
    WriteFrame(hdl, cap::Kind::Received, copy, len);
}

void Capture_WriteEvent(BtLibHdl *hdl, cap::Event event, uint32_t id, uint32_t ctx, int32_t value1,
                        int32_t value2) {
    const cap::CaptureEvent ev{id, ctx, value1, value2};
    unsigned char body[sizeof ev];
    std::memcpy(body, &ev, sizeof ev);
    std::lock_guard<std::mutex> guard(g_mu);
    Slot *slot = FindSlot(hdl);
    if (slot != nullptr) (void)WriteEntry(*slot, cap::Kind::Event, event, 0, body, sizeof body);
}

void Capture_WriteLinkLost(BtLibHdl *hdl, const InFlightEntry *failed, uint32_t n) {
    Capture_WriteEvent(hdl, cap::Event::LinkLost, 0, 0, static_cast<int32_t>(n), 0);
    for (uint32_t i = 0; i < n; ++i)
        Capture_WriteEvent(hdl, cap::Event::RequestFailed, failed[i].id, failed[i].ctx, BT_ERR_FAIL,
                           0);
}

} // namespace kbt
