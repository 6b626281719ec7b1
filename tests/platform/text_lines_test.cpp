/*
 * Pins down how split_lines cuts text into lines, with a single table that holds the expected
 * result for both ways of treating a carriage return. Every row runs in both modes, so the two
 * columns differ just where a CR stands at the end of a line.
 */
#include "platform/text_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vell::platform {
namespace {

using Lines = std::vector<std::string_view>;

struct LinesCase {
    const char* name;
    std::string text;
    // The views point into string literals, which live as long as the program, so the table owns
    // no line text.
    Lines kept;     // with CarriageReturn::Kept
    Lines dropped;  // with CarriageReturn::Dropped
};

TEST(TextLines, SplitsAtLineFeedsTheWayEveryReaderOfGitOutputExpects) {
    // The NUL row gives its lengths explicitly, since a view built from the bare literal would end
    // before the NUL and hold just "a".
    const LinesCase cases[] = {
        {"empty text has no lines", "", {}, {}},
        {"one line without a line feed", "main", {"main"}, {"main"}},
        {"a final line feed starts no empty line", "a\nb\n", {"a", "b"}, {"a", "b"}},
        {"no final line feed keeps the last line", "a\nb", {"a", "b"}, {"a", "b"}},
        {"a lone line feed is one empty line", "\n", {""}, {""}},
        {"empty lines inside are kept", "a\n\n\nb\n", {"a", "", "", "b"}, {"a", "", "", "b"}},
        {"two final line feeds leave one empty line", "a\n\n", {"a", ""}, {"a", ""}},
        {"CRLF line ends", "a\r\nb\r\n", {"a\r", "b\r"}, {"a", "b"}},
        {"CR on the last line without a line feed", "a\r\nb\r", {"a\r", "b\r"}, {"a", "b"}},
        {"only one CR is dropped", "a\r\r\n", {"a\r\r"}, {"a\r"}},
        {"a CR inside a line stays", "a\rb\n", {"a\rb"}, {"a\rb"}},
        {"a line of only CR becomes empty", "\r\nx", {"\r", "x"}, {"", "x"}},
        {"NUL bytes are ordinary",
         std::string("a\0b\nc", 5),
         {std::string_view("a\0b", 3), "c"},
         {std::string_view("a\0b", 3), "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(split_lines(c.text, CarriageReturn::Kept), c.kept);
        EXPECT_EQ(split_lines(c.text, CarriageReturn::Dropped), c.dropped);
    }
}

}  // namespace
}  // namespace vell::platform
