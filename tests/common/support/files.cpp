/*
 * Small wrappers over the file system for tests. A failed write or listing is recorded as a test
 * failure without leaving the caller, while a failed read only shows in the returned text.
 */
#include "common/support/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include "platform/fs.hpp"

namespace vell::test {

void write_text(const std::filesystem::path& path, std::string_view text) {
    std::error_code error;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), error);
    // A bare name such as "a.txt" has no parent, so nothing is created and the error stays clear.
    if (error) {
        ADD_FAILURE() << "cannot create the directory of " << path << ": " << error.message();
        return;
    }
    auto written = platform::write_file(path, text);
    if (!written) ADD_FAILURE() << "cannot write " << path << ": " << written.error().message();
}

std::string read_text(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    return text ? *text : "<unreadable>";
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    // Opening and stepping both report through the same error, so one check after the loop covers
    // both.
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
        names.push_back(platform::path_text_lossy(it->path().filename()));
    }
    if (error) ADD_FAILURE() << "cannot list " << dir << ": " << error.message();
    // Directory order is unspecified; sorting lets a test compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vell::test
