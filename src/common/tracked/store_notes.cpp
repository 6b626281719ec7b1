/*
 * Writes notes to standard error and turns paths into text for them.
 */
#include "common/tracked/store_notes.hpp"

#include <iostream>

#include "platform/fs.hpp"

namespace vell::tracked {

void emit_note(const std::string& line) {
    // Joined first because std::cerr flushes after each insertion.
    std::cerr << (line + "\n") << std::flush;
}

std::string shown_path(const std::filesystem::path& path) {
    return platform::path_text_lossy(path);
}

}  // namespace vell::tracked
