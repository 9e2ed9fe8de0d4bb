// kbtctl's options, exit codes, environment and files are written once
// (tools/kbtctl/reference.cpp): --help prints them, and the manual page and
// docs/kbtctl.md must hold the same sections between their "generated"
// markers. The option tables of both tools' parsers must match their pages,
// and the bash completion the command table.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "reference.h"

namespace {

std::string Source(const std::string &path) {
    std::ifstream in(std::string(KBT_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text between "<begin>SECTION..." and end, or "<missing>".
std::string Region(const std::string &doc, const std::string &begin, const std::string &section,
                   const std::string &end) {
    const size_t at = doc.find(begin + section);
    if (at == std::string::npos) return "<missing>";
    const size_t start = doc.find('\n', at);
    const size_t stop = doc.find(end, start);
    if (start == std::string::npos || stop == std::string::npos) return "<missing>";
    return doc.substr(start + 1, stop - start - 1);
}

// The long option names of a getopt table in a source file.
std::set<std::string> TableOptions(const std::string &source) {
    std::set<std::string> out;
    static const std::regex entry("\\{\"([a-z0-9-]+)\", (no|required)_argument");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), entry);
         it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    return out;
}

std::set<std::string> Words(const std::string &text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.insert(w);
    return out;
}

TEST(KbtctlReferenceTest, ManualPageAndGuideHoldTheSectionsOfTheOneTable) {
    const std::string man = Source("docs/man/kbtctl.1.scd");
    const std::string md = Source("docs/kbtctl.md");
    ASSERT_FALSE(man.empty());
    ASSERT_FALSE(md.empty());
    for (const char *section : {"options", "exit", "environment", "files"}) {
        SCOPED_TRACE(section);
        EXPECT_EQ(Region(man, "; generated: ", section, "; end generated"),
                  kbtctl::ReferenceSection("man", section));
        EXPECT_EQ(Region(md, "<!-- generated: ", section, "<!-- end generated -->"),
                  kbtctl::ReferenceSection("md", section));
    }
    // --help prints the same table.
    EXPECT_NE(kbtctl::UsageText().find("  74        Standard output could not be written"),
              std::string::npos);
}

TEST(KbtctlReferenceTest, TheOptionParsersAndThePagesNameTheSameOptions) {
    EXPECT_EQ(TableOptions(Source("tools/kbtctl/main.cpp")), Words(kbtctl::OptionNames()));

    const std::set<std::string> simd = TableOptions(Source("tools/kbt-simd/options.cpp"));
    ASSERT_FALSE(simd.empty());
    std::set<std::string> paged;
    const std::string page = Source("docs/man/kbt-simd.1.scd");
    static const std::regex bold("\\*--([a-z0-9-]+)\\*");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), bold);
         it != std::sregex_iterator(); ++it)
        paged.insert((*it)[1]);
    EXPECT_EQ(simd, paged);
}

// The bash completion offers the commands of kbtctl's table, all of them.
TEST(KbtctlReferenceTest, TheBashCompletionKnowsEveryCommand) {
    const std::string table = Source("tools/kbtctl/commands.cpp");
    std::set<std::string> commands;
    static const std::regex entry("\\{\"([a-z]+)\", \"[a-z ]*\",");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), entry);
         it != std::sregex_iterator(); ++it)
        commands.insert((*it)[1]);
    EXPECT_GT(commands.size(), 20u);
    const std::string completion = Source("tools/completion/kbtctl");
    static const std::regex list("local commands='([^']*)'");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(completion, m, list));
    EXPECT_EQ(Words(m[1]), commands);
}

TEST(KbtctlReferenceTest, EveryExitCodeOfKbtctlIsInTheTable) {
    const std::string header = Source("tools/kbtctl/session.h");
    static const std::regex code("constexpr int kExit[A-Za-z]+ = ([0-9]+);");
    const std::string table = kbtctl::ReferenceSection("md", "exit");
    int found = 0;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), code);
         it != std::sregex_iterator(); ++it) {
        const std::string n = (*it)[1];
        ++found;
        if (n == "63") continue; // the top of "1 to 63"
        EXPECT_NE(table.find("| `" + n + "` |"), std::string::npos) << n;
    }
    EXPECT_GE(found, 6);
}

} // namespace
