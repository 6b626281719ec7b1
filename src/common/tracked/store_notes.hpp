#pragma once
// The lines the store writes on standard error for whoever reads it: warnings ("WARNING: ...")
// and what it did on its own ("tracked: ...").

#include <filesystem>
#include <string>

namespace vell::tracked {

// Writes `line` and a line feed in one write, flushed, so that the lines of concurrent writers
// do not interleave within a line.
void emit_note(const std::string& line);

// A path as a note shows it: its text, bytes that do not decode as U+FFFD.
std::string shown_path(const std::filesystem::path& path);

}  // namespace vell::tracked
