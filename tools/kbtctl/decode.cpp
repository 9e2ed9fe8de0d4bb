/*
 * Turns a capture file into one summary line followed by one line per entry, in file order. The
 * whole file is loaded before anything is printed, so a failed load gives an error and no entries.
 * Each line carries keyed fields and a readable text side by side, and the readable times count
 * from the first entry's monotonic clock.
 */
#include "decode.h"

#include <cstdio>

#include "CaptureFile.h"
#include "output.h"

namespace kbtctl {
namespace {

namespace cap = kbt::cap;

std::string Hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Seconds since the first entry, from the monotonic clock.
std::string Offset(uint64_t ns, uint64_t first) {
    char buf[32];
    // The subtraction is unsigned and would wrap to a huge number for an entry earlier than the
    // first; such an entry shows +0.000000.
    const uint64_t d = ns >= first ? ns - first : 0;
    // Nanoseconds are cut to microseconds, not rounded: 1500002999 gives 1 and 500002999 / 1000 =
    // 500002, printed as "+1.500002".
    std::snprintf(buf, sizeof buf, "+%llu.%06llu", static_cast<unsigned long long>(d / 1000000000u),
                  static_cast<unsigned long long>(d % 1000000000u / 1000u));
    return buf;
}

// Fields and text are built in parallel, so a value added to one has to be added to the other by
// hand. Events return early with their fixed numbers; frames go on to have their payload decoded.
Line EntryLine(const kbtcap::Entry &e, uint64_t first) {
    const cap::CaptureHdr &h = e.hdr;
    Line line("entry");
    line.Int("n", e.number)
        .Str("time", kbtcap::WallTime(h.WallNs))
        .Int("mono_ns", static_cast<long long>(h.MonotonicNs))
        .Str("dir", kbtcap::KindName(e.kind()))
        .Int("pid", h.Pid)
        .Int("handle", h.Hdl)
        .Int("linkgen", h.LinkGen);
    // Without the flag the key is left out altogether, so a reader can tell a missing sequence
    // number from zero.
    if ((h.Flags & cap::kFlagSeq) != 0) line.Int("seq", h.Seq);
    std::string text = "#" + std::to_string(e.number) + " " + kbtcap::WallTime(h.WallNs) + " " +
                       Offset(h.MonotonicNs, first) + " " + kbtcap::KindName(e.kind()) +
                       " handle=" + Hex(h.Hdl) + " gen=" + std::to_string(h.LinkGen);
    if ((h.Flags & cap::kFlagSeq) != 0) text += " seq=" + std::to_string(h.Seq);
    if (!e.frame()) {
        const cap::CaptureEvent ev = e.event();
        const std::string name = kbtcap::EventName(h.Event);
        line.Str("msg", name)
            .Int("id", ev.Id)
            .Int("ctx", ev.Ctx)
            .Int("value1", ev.Value1)
            .Int("value2", ev.Value2);
        return line.Readable(text + " " + name + " " + kbtcap::EventText(e));
    }
    const bool redacted = (h.Flags & cap::kFlagRedacted) != 0;
    const std::string name = kbtcap::MessageName(e);
    line.Str("msg", name).Int("id", e.id()).Int("len", static_cast<long long>(e.body.size()));
    std::vector<std::string> hidden;
    for (const kbtcap::Field &f :
         kbtcap::DecodeFields(e.kind(), e.id(), e.payload(), e.payload_len(), redacted)) {
        // The prefix keeps payload names apart from the fixed keys: a payload field "len" becomes
        // "f_len" beside the entry's own "len".
        const std::string key = "f_" + f.name;
        if (f.redacted) hidden.push_back(f.name);
        switch (f.type) {
        case kbtcap::Field::Type::Hex:
        case kbtcap::Field::Type::Int: line.Int(key.c_str(), f.num); break;
        case kbtcap::Field::Type::Text:
        case kbtcap::Field::Type::Bytes: line.Str(key.c_str(), f.text); break;
        }
    }
    // Present, even if empty, whenever the entry's flag is set; the list names the fields that the
    // decoder marked.
    if (redacted) line.List("redacted", hidden);
    text += " " + name + " " + kbtcap::MessageText(e);
    if (redacted) text += " (redacted)";
    return line.Readable(text);
}

} // namespace

int CmdDecode(Session &s, const std::vector<std::string> &args) {
    std::string path;
    // A second file name replaces the path with a newline, which serves below as the mark for too
    // many arguments. The switch may stand before or after the file name.
    for (const std::string &a : args) {
        if (a == "--json")
            s.out().SetJson(true);
        else if (path.empty())
            path = a;
        else
            path.clear(), path = "\n";
    }
    if (path.empty() || path == "\n") {
        s.out().Error("usage: decode FILE [--json]", kFailUsage, kExitUsage);
        return kExitUsage;
    }
    kbtcap::CaptureFile file;
    std::string error;
    if (!kbtcap::ReadCaptureFile(path, &file, &error)) {
        s.out().Error(error, kFailLocal, kExitLocal);
        return kExitLocal;
    }
    const std::string secrets = file.secrets_kept ? "kept" : "redacted";
    s.out().Emit(Line("capture")
                     .Str("file", path)
                     .Int("entries", static_cast<long long>(file.entries.size()))
                     .Str("secrets", secrets)
                     .Str("application", file.application)
                     .Readable("capture " + path + ": " + std::to_string(file.entries.size()) +
                               " entries, secrets " + secrets + ", written by " +
                               file.application));
    // front() must not be called on an empty list; a capture without entries prints its summary
    // alone and still returns 0.
    const uint64_t first = file.entries.empty() ? 0 : file.entries.front().hdr.MonotonicNs;
    for (const kbtcap::Entry &e : file.entries)
        s.out().Emit(EntryLine(e, first));
    return 0;
}

} // namespace kbtctl
