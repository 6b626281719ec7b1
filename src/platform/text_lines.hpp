#pragma once
// Text taken apart at its line feeds: git's output and the small files git writes (".git" files,
// packed-refs, config). One reading of what a line is, so that every reader agrees on the
// corners: an empty text has no lines, a final line feed ends the last line instead of starting
// an empty one, and a text that does not end in a line feed still has its last line.

#include <string_view>
#include <vector>

namespace vell::platform {

// What becomes of a carriage return that ends a line. Files a Windows editor saved end their
// lines in CRLF; git's own output on any platform does not, and a few readers want the bytes as
// they came.
enum class CarriageReturn { Kept, Dropped };

// The lines of `text`, without their line feeds, as views into `text` (which must outlive them).
// With CarriageReturn::Dropped one "\r" at the end of each line is dropped as well.
std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn carriage_return);

}  // namespace vell::platform
