#include "platform/console.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <string>
#include <vector>

namespace vell::platform {
namespace {

constexpr char16_t FFFD = 0xFFFD;

struct PiecesCase {
    const char* name;
    std::vector<std::string> pieces;  // written one after another
    std::u16string expected;          // everything fed and finished, in order
    std::u16string before_finish;     // what came out before finish()
};

std::string printable(std::u16string_view text) {
    std::string out;
    for (char16_t unit : text) {
        if (unit >= 0x20 && unit < 0x7F) {
            out += static_cast<char>(unit);
        } else {
            constexpr const char* HEX = "0123456789ABCDEF";
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 0xF];
        }
    }
    return out;
}

TEST(ConsoleText, Utf8PiecesComeOutAsUtf16WithNothingLostOrSplit) {
    const std::u16string em_dash = u"\u2014";
    const std::u16string grin = u"\U0001F600";
    const PiecesCase cases[] = {
        {"ascii", {"git unavailable"}, u"git unavailable", u"git unavailable"},
        {"em dash whole", {"a \xE2\x80\x94 b"}, u"a \u2014 b", u"a \u2014 b"},
        {"em dash cut after its lead", {"a \xE2", "\x80\x94 b"}, u"a \u2014 b", u"a \u2014 b"},
        {"em dash cut before its last byte", {"\xE2\x80", "\x94"}, em_dash, em_dash},
        {"em dash a byte at a time", {"\xE2", "\x80", "\x94"}, em_dash, em_dash},
        {"four bytes cut in the middle become a surrogate pair",
         {"\xF0\x9F", "\x98\x80"},
         grin,
         grin},
        {"accented system text",
         {"Acc\xC3\xA8s refus\xC3\xA9"},
         u"Acc\u00E8s refus\u00E9",
         u"Acc\u00E8s refus\u00E9"},
        {"empty pieces change nothing", {"", "\xC3", "", "\xA9", ""}, u"\u00E9", u"\u00E9"},
        {"an invalid byte",
         {"a\xFF"
          "b"},
         u"a\uFFFDb",
         u"a\uFFFDb"},
        {"a cut sequence the next piece breaks",
         {"\xE2\x80", "x"},
         std::u16string{FFFD, u'x'},
         std::u16string{FFFD, u'x'}},
        {"overlong", {"\xC0\xAF"}, std::u16string{FFFD, FFFD}, std::u16string{FFFD, FFFD}},
        {"encoded surrogate", {"\xED\xA0\x80"}, std::u16string(3, FFFD), std::u16string(3, FFFD)},
        {"lone continuation at a piece's start",
         {"a", "\x80"},
         std::u16string{u'a', FFFD},
         std::u16string{u'a', FFFD}},
        {"the text ends inside a sequence",
         {"ok\xF0\x9F\x98"},
         std::u16string{u'o', u'k', FFFD},
         u"ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Utf8ToUtf16Stream stream;
        std::u16string out;
        for (const auto& piece : c.pieces) out += stream.feed(piece);
        EXPECT_EQ(printable(out), printable(c.before_finish));
        out += stream.finish();
        EXPECT_EQ(printable(out), printable(c.expected));
        EXPECT_EQ(printable(stream.finish()), "") << "finish leaves nothing behind";
    }
}

#ifdef _WIN32
// The console decision rests on the handle alone. Wine runs the tests without a console, so only
// the handles that are not one can be shown here: a pipe and a file, as standard output and error.
TEST(ConsoleText, APipeOrAFileIsNoConsole) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    wchar_t dir[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, dir), 0u);
    const std::wstring file_name = std::wstring(dir) + L"vell_console_test.txt";
    const HANDLE file = CreateFileW(file_name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);

    const HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE);
    const HANDLE saved_err = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {write_end, file}) {
        SetStdHandle(STD_OUTPUT_HANDLE, handle);
        SetStdHandle(STD_ERROR_HANDLE, handle);
        const bool output = is_console(StandardStream::Output);
        const bool error = is_console(StandardStream::Error);
        SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
        SetStdHandle(STD_ERROR_HANDLE, saved_err);
        EXPECT_FALSE(output);
        EXPECT_FALSE(error);
    }
    CloseHandle(file);
    CloseHandle(read_end);
    CloseHandle(write_end);
}
#endif

}  // namespace
}  // namespace vell::platform
