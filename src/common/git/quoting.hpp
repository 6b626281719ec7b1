#pragma once
// Text from outside (an id from a command line, git's error text) as a message shows it: quoted,
// so that what is shown is what the text holds, or on one line.

#include <string>
#include <string_view>

namespace vell::git {

// The text in double quotes with \" \\ \t \r \n \0 escaped, and as \u{hex} every other character
// of the general categories Cc, Cf, Zl, Zp and Zs but the plain space (controls, zero-width and
// direction-changing characters, line and paragraph separators, spaces other than U+0020), so
// that what is shown is what the name holds; an apostrophe stays as it is.
std::string quoted_form(std::string_view text);

// The text as one line: line breaks at its end dropped, each one inside (CR, LF or CRLF) turned
// into a space. For messages that quote git, whose error text may span lines.
std::string one_line(std::string_view text);

}  // namespace vell::git
