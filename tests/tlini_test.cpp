// The terminal configuration reader: where the file is looked for and how an
// entry and its value are found, on real files at the two fixed locations.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "TlIni.h"
#include "kbt_test.h"

namespace {

// The key includes "/dev/", so the value is the bare name: "port=/dev/ttyS1" gives "ttyS1".
constexpr char kPortKey[] = "port=/dev/";
constexpr char kShareKey[] = "local_share_path=";

using kbttest::WriteFile;

// Results are ignored because either file may be absent.
void RemoveBoth() {
    std::remove(KBT_TLINI_PATH1);
    std::remove(KBT_TLINI_PATH2);
}

struct LookupCase {
    const char *what;
    // nullopt means that the file does not exist, which differs from a file without the key: only
    // a missing first file lets the second one be read.
    std::optional<std::string> first;  // content at /usrdata/appset/bin/TL.INI
    std::optional<std::string> second; // content at /appset/bin/TL.INI
    const char *key;
    size_t out_size;
    kbt::TlIniValue result;
    // The text expected in the output buffer; empty for NotFound and TooLong.
    std::string value;
};

// Exactly n bytes of harmless entries. The loop ends at n or just above, so resize only cuts:
// Filler(1023) builds 1024 bytes and loses the last line end, and the '#' is not used.
std::string Filler(size_t n) {
    std::string s;
    while (s.size() < n)
        s += "x=1\n";
    s.resize(n, '#');
    return s;
}

// The longest values that leave room for the terminating zero in buffers of 64 and 256 bytes.
const std::string k63(63, 'p');
const std::string k255(255, 's');

// The two cases at the cut differ by one filler byte. After 1009 bytes, "port=/dev/ttyS" fills the
// remaining 14 and the "7" falls outside, so the value has no visible end and is dropped. After
// 1008 bytes, "port=/dev/tty7 " fills the remaining 15, and the space inside the limit proves that
// the value is whole.
const LookupCase kCases[] = {
    {"plain entry in the first file", "port=/dev/ttyS1\n", std::nullopt, kPortKey, 64,
     kbt::TlIniValue::Found, "ttyS1"},
    {"second file when the first is missing", std::nullopt, "port=/dev/ttyS2\n", kPortKey, 64,
     kbt::TlIniValue::Found, "ttyS2"},
    {"first file wins even without the key", "baud=115200\n", "port=/dev/ttyS2\n", kPortKey, 64,
     kbt::TlIniValue::NotFound, ""},
    {"first occurrence wins as the tail of a longer word",
     "printer_port=/dev/ttyP0\nport=/dev/ttyS1\n", std::nullopt, kPortKey, 64,
     kbt::TlIniValue::Found, "ttyP0"},
    {"first occurrence wins on a comment line", "# old: port=/dev/ttyOld\nport=/dev/ttyS1\n",
     std::nullopt, kPortKey, 64, kbt::TlIniValue::Found, "ttyOld"},
    {"a space after the = hides the key", "port= /dev/ttyS1\n", std::nullopt, kPortKey, 64,
     kbt::TlIniValue::NotFound, ""},
    {"value on the next line", "port=/dev/\n  ttyS3\n", std::nullopt, kPortKey, 64,
     kbt::TlIniValue::Found, "ttyS3"},
    {"CRLF is not part of the value", "port=/dev/ttyS4\r\nbaud=9600\r\n", std::nullopt, kPortKey,
     64, kbt::TlIniValue::Found, "ttyS4"},
    {"trailing text glued on is part of the value", "port=/dev/ttyS5;main\n", std::nullopt,
     kPortKey, 64, kbt::TlIniValue::Found, "ttyS5;main"},
    {"only white space after the key gives an empty value", "port=/dev/ \t\r\n", std::nullopt,
     kPortKey, 64, kbt::TlIniValue::Found, ""},
    {"an entry beyond the first 1023 bytes is not found", Filler(1023) + "port=/dev/ttyS6\n",
     std::nullopt, kPortKey, 64, kbt::TlIniValue::NotFound, ""},
    {"a value that the 1023-byte cut splits is dropped, not taken cut",
     Filler(1023 - 14) + "port=/dev/ttyS7\n", std::nullopt, kPortKey, 64, kbt::TlIniValue::NotFound,
     ""},
    {"a value that ends right at the cut is whole", Filler(1023 - 15) + "port=/dev/tty7 \n",
     std::nullopt, kPortKey, 64, kbt::TlIniValue::Found, "tty7"},
    {"63 characters fit the port buffer", "port=/dev/" + k63 + "\n", std::nullopt, kPortKey, 64,
     kbt::TlIniValue::Found, k63},
    {"64 characters are refused, not cut", "port=/dev/" + k63 + "q\n", std::nullopt, kPortKey, 64,
     kbt::TlIniValue::TooLong, ""},
    {"share path in the second file", std::nullopt, "local_share_path=/usrdata/share/\n", kShareKey,
     256, kbt::TlIniValue::Found, "/usrdata/share/"},
    {"255 characters fit the share buffer", "local_share_path=" + k255, std::nullopt, kShareKey,
     256, kbt::TlIniValue::Found, k255},
    {"256 characters are refused", "local_share_path=" + k255 + "/", std::nullopt, kShareKey, 256,
     kbt::TlIniValue::TooLong, ""},
    {"value used unchanged (quotes and case kept)", "local_share_path=\"/Share/\"\n", std::nullopt,
     kShareKey, 256, kbt::TlIniValue::Found, "\"/Share/\""},
};

class TlIni : public ::testing::Test {
protected:
    void SetUp() override {
        KBT_REQUIRE_SANDBOX();
        RemoveBoth();
    }
    void TearDown() override { RemoveBoth(); }
};

TEST_F(TlIni, LookupCases) {
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.what);
        // A first file left by the previous case would hide the second file of this one.
        RemoveBoth();
        if (c.first) {
            ASSERT_TRUE(WriteFile(KBT_TLINI_PATH1, *c.first));
        }
        if (c.second) {
            ASSERT_TRUE(WriteFile(KBT_TLINI_PATH2, *c.second));
        }

        char text[KBT_TLINI_BUF];
        ASSERT_TRUE(kbt::TlIni_Read(text));
        EXPECT_EQ(text[KBT_TLINI_BUF - 1], '\0');

        // A canary after the reader's buffer shows that nothing is written
        // beyond it, whatever the value's length.
        std::string out(c.out_size + 8, '\x5a');
        EXPECT_EQ(kbt::TlIni_Value(text, c.key, &out[0], c.out_size), c.result);
        // Comparing through c_str() also checks the terminator: the buffer starts filled with
        // 0x5a, so NotFound and TooLong match the empty value only if a zero was written at its
        // start.
        EXPECT_EQ(std::string(out.c_str()), c.value);
        // With out_size 64 the string has 72 bytes, and bytes 64 to 71 must be unchanged.
        EXPECT_EQ(out.substr(c.out_size), std::string(8, '\x5a'));
    }
}

TEST_F(TlIni, NeitherFileReadableLeavesErrnoOfTheSecondRead) {
    // Cleared first, so that a value left by an earlier call cannot pass for the reader's.
    errno = 0;
    char text[KBT_TLINI_BUF];
    EXPECT_FALSE(kbt::TlIni_Read(text));
    EXPECT_EQ(errno, ENOENT);
    // A failed read must still leave an empty string in the buffer, which has no initial value
    // here.
    EXPECT_EQ(text[0], '\0');

    // A directory where the second file should be gives that read's errno.
    std::filesystem::create_directories(KBT_TLINI_PATH2);
    errno = 0;
    // The first path is still missing, so the reader goes on to the second. Linux lets a directory
    // be opened for reading and fails the read itself with EISDIR.
    EXPECT_FALSE(kbt::TlIni_Read(text));
    EXPECT_EQ(errno, EISDIR);
    rmdir(KBT_TLINI_PATH2);
}

} // namespace
