#pragma once
// Whole files and directory listings as the tests look at them: bytes in, bytes out, with the
// test failing (rather than throwing) when the file system refuses.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vell::test {

// Writes `text` to `path` as it is, creating the missing parent directories; the test fails when
// either cannot be done.
void write_text(const std::filesystem::path& path, std::string_view text);

// The file's bytes, or "<unreadable>" (which no test writes) when it cannot be read, so that a
// comparison with the expected text fails and shows why.
std::string read_text(const std::filesystem::path& path);

// The names of the entries of `dir`, sorted; the test fails when it cannot be listed.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace vell::test
