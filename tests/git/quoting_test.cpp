#include "common/git/quoting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vell::git {
namespace {

TEST(Quoting, QuotedFormEscapes) {
    struct Case {
        std::string text;
        std::string quoted;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain-id_9", "\"plain-id_9\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"it's", "\"it's\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x01\x1b\x1f", "\"\\u{1}\\u{1b}\\u{1f}\""},
        {"del\x7f", "\"del\\u{7f}\""},
        {"c1 \xC2\x85\xC2\x9F", "\"c1 \\u{85}\\u{9f}\""},  // NEXT LINE, APPLICATION PROGRAM COMMAND
        // Invisible or direction-changing characters: Zs but the space, Cf, Zl, Zp.
        {"\xC2\xA0nbsp", "\"\\u{a0}nbsp\""},
        {"a\xE2\x80\x8B"
         "b",
         "\"a\\u{200b}b\""},                                      // ZERO WIDTH SPACE
        {"evil\xE2\x80\xAEtxt.exe", "\"evil\\u{202e}txt.exe\""},  // RIGHT-TO-LEFT OVERRIDE
        {"l\xE2\x80\xA8p\xE2\x80\xA9", "\"l\\u{2028}p\\u{2029}\""},
        {"\xEF\xBB\xBF"
         "bom",
         "\"\\u{feff}bom\""},
        {"soft\xC2\xADhyphen", "\"soft\\u{ad}hyphen\""},
        {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
         "\"\\u{1680}\\u{2000}\\u{200a}\\u{202f}\\u{205f}\\u{3000}\""},
        {"\xE2\x81\xA6\xE2\x81\xA9\xD8\x9C", "\"\\u{2066}\\u{2069}\\u{61c}\""},
        {"tag\xF3\xA0\x81\x81", "\"tag\\u{e0041}\""},
        {"\xF0\x9D\x85\xB3", "\"\\u{1d173}\""},
        // Kept: the plain space, a dash, a combining accent, an unassigned neighbour (U+2065).
        {"a b\xE2\x80\x90"
         "e\xCC\x81\xE2\x81\xA5",
         "\"a b\xE2\x80\x90"
         "e\xCC\x81\xE2\x81\xA5\""},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted_form(c.text), c.quoted) << testing::PrintToString(c.text);
    }
}

// git 2.39's "worktree add" error has a line feed inside: quoted in a warning, it becomes a space.
TEST(Quoting, OneLineTurnsInnerLineBreaksIntoSpaces) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"fatal: x\n", "fatal: x"},
        {"Preparing worktree\nfatal: '../a' already exists\n",
         "Preparing worktree fatal: '../a' already exists"},
        {"a\r\nb\rc\r\n\n", "a b c"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(one_line(text), line) << text;
}

}  // namespace
}  // namespace vell::git
