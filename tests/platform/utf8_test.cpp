/*
 * Tests the UTF-8 helpers with raw byte sequences: lossy decoding, validation, trimming of Unicode
 * white space, and counting and cutting by scalar. Decoding and validation share one table,
 * because the expected decoded text also tells whether the input was valid. Inputs are written as
 * byte escapes so that malformed sequences can stand beside well-formed ones.
 */
#include "platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vell::platform {
namespace {

// U+FFFD, the replacement character, in its three UTF-8 bytes.
constexpr std::string_view FFFD = "\xEF\xBF\xBD";

// Counts characters, not bytes: replaced(2) is six bytes long.
std::string replaced(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += FFFD;
    return out;
}

struct DecodeCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    // A cut-off but so far valid start is replaced as one unit, so E2 82 at the end gives one
    // U+FFFD. In E0 80 AF the 80 may not follow E0, so no two bytes belong together and each gives
    // its own, three in all.
    const DecodeCase cases[] = {
        {"ascii", "plain text", "plain text"},
        {"empty", "", ""},
        {"valid multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"nul kept", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"truncated four-byte then ascii",
         "\xF0\x9F\x98"
         "a",
         replaced(1) + "a"},
        {"truncated at end", "ok\xE2\x82", "ok" + replaced(1)},
        {"overlong two-byte", "\xC0\xAF", replaced(2)},
        {"overlong three-byte", "\xE0\x80\xAF", replaced(3)},
        {"lone continuations", "\x80\xBF", replaced(2)},
        {"surrogate", "\xED\xA0\x80", replaced(3)},
        {"above U+10FFFF", "\xF4\x90\x80\x80", replaced(4)},
        {"invalid lead bytes", "\xF5\xFF", replaced(2)},
        {"lead cut by another lead", "\xE2\xC3\xA9", replaced(1) + "\xC3\xA9"},
        {"three-byte cut after two", "\xE2\x82x\xE2\x82\xAC", replaced(1) + "x\xE2\x82\xAC"},
        {"largest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.name;
        // Input is valid exactly when decoding leaves it unchanged, so the table needs no separate
        // column for validity.
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
    }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    const DecodeCase cases[] = {
        {"ascii", " \t\r\n\v\f text \n", "text"},
        {"all white space", " \n\t ", ""},
        {"empty", "", ""},
        {"inner kept", "a  b", "a  b"},
        {"nel and nbsp", "\xC2\x85\xC2\xA0x\xC2\xA0", "x"},
        {"ogham, en quad, hair space", "\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A", "x"},
        {"separators", "\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "x"},
        // Zero width space and BOM are not White_Space.
        {"not white space", "\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
        {"non-ascii content", " \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.input), c.expected) << c.name;
}

TEST(Utf8, ScalarsAreCountedAndCutOnCharacterBoundaries) {
    // Five scalars in 11 bytes (1 + 2 + 3 + 4 + 1), so a count or cut made in bytes would give
    // different results.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
    EXPECT_EQ(count_scalars(text), 5u);
    EXPECT_EQ(count_scalars(""), 0u);
    EXPECT_EQ(first_scalars(text, 0), "");
    EXPECT_EQ(first_scalars(text, 2), "a\xC3\xA9");
    EXPECT_EQ(first_scalars(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(first_scalars(text, 5), text);
    // A limit beyond the end returns the whole text.
    EXPECT_EQ(first_scalars(text, 99), text);
}

}  // namespace
}  // namespace vell::platform
