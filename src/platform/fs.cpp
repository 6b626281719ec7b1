#include "platform/fs.hpp"

namespace vell::platform {

bool exists_following_links(const fs::path& path) {
    return metadata(path).has_value();
}

fs::path path_from_text(std::string_view text) {
    // The char8_t form makes the conversion UTF-8 on every platform, whatever the locale says.
    return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace vell::platform
