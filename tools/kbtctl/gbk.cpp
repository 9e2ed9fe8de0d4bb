// The library's GBK to UTF-8 conversion (Common/Gb2312ToUtf8.cpp, built into
// kbtctl from the same source), for texts of the service that are not UTF-8.
#include <string>
#include <vector>

#include "Gb2312ToUtf8.h"
#include "output.h"

namespace kbtctl {

std::string LibraryUtf8(const std::string &s) {
    if (s.empty() || s.find('\0') != std::string::npos || s.size() > 4096) return {};
    // Each GBK pair becomes at most three bytes, an ASCII byte one.
    std::vector<char> out(s.size() * 3 / 2 + 8);
    const int n = Gb2312ToUtf8(s.c_str(), static_cast<uint32_t>(s.size()), out.data(),
                               static_cast<uint32_t>(out.size()));
    if (n <= 0) return {};
    std::string converted(out.data(), static_cast<size_t>(n));
    if (converted == s || !IsWellFormedUtf8(converted)) return {};
    return converted;
}

} // namespace kbtctl
