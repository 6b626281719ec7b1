#include "platform/fs.hpp"

#include <atomic>
#include <cstdint>
#include <random>

namespace vell::platform {

namespace {

// Tried before giving up on a fresh name; only a planted entry or a clash of tokens ever takes one.
constexpr int TEMP_NAME_ATTEMPTS = 8;

// Unique across processes (a random token per process) and across calls of one process (a
// counter), so two writers never share a temporary file.
std::string unique_token() {
    static const std::uint64_t process_token = [] {
        std::random_device entropy;
        return (std::uint64_t{entropy()} << 32) ^ std::uint64_t{entropy()};
    }();
    static std::atomic<std::uint64_t> counter{0};
    constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    for (int shift = 60; shift >= 0; shift -= 4) {
        token.push_back(HEX[(process_token >> shift) & 0xF]);
    }
    return token + "-" + std::to_string(counter.fetch_add(1));
}

// The name every temporary file of `target` starts with, in the platform's own string type, so
// that a file name that is not Unicode is carried over as it is.
fs::path::string_type temp_prefix(const fs::path& target) {
    return fs::path::string_type(1, '.') + target.filename().native() +
           path_from_text(REPLACE_TEMP_INFIX).native();
}

bool is_token(const fs::path::string_type& text) {
    if (text.empty()) return false;
    for (auto c : text) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Only files this routine names, and only regular ones: a link or directory of that name is
// someone else's doing and not ours to delete.
void remove_stale_temps(const fs::path& target) {
    const auto prefix = temp_prefix(target);
    const auto now = std::chrono::system_clock::now();
    std::error_code error;
    fs::directory_iterator listing(
        target.parent_path().empty() ? fs::path(".") : target.parent_path(), error);
    if (error) return;
    for (const fs::directory_iterator end; listing != end; listing.increment(error)) {
        if (error) return;
        const auto name = listing->path().filename().native();
        if (!name.starts_with(prefix) || !is_token(name.substr(prefix.size()))) continue;
        const auto own = symlink_metadata(listing->path());
        if (!own || own->kind != FileKind::Regular) continue;
        if (now - own->modified < STALE_TEMP_AGE) continue;
        std::error_code ignored;
        fs::remove(listing->path(), ignored);
    }
}

}  // namespace

namespace {

class NotRegularFileCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "vell.not_regular_file"; }
    std::string message(int value) const override {
        switch (static_cast<NotRegularFile>(value)) {
            case NotRegularFile::Directory:
                return "not a regular file but a directory";
            case NotRegularFile::Fifo:
                return "not a regular file but a named pipe (FIFO)";
            case NotRegularFile::Device:
                return "not a regular file but a device";
            case NotRegularFile::Socket:
                return "not a regular file but a socket";
            case NotRegularFile::Link:
                return "not a regular file but a symbolic link";
            case NotRegularFile::Other:
                break;
        }
        return "not a regular file";
    }
};

const std::error_category& not_regular_file_category() {
    static const NotRegularFileCategory category;
    return category;
}

}  // namespace

std::error_code not_regular_file_error(NotRegularFile what) {
    return {static_cast<int>(what), not_regular_file_category()};
}

bool is_not_regular_file(const std::error_code& error) {
    return error.category() == not_regular_file_category();
}

bool exists_following_links(const fs::path& path) {
    return metadata(path).has_value();
}

std::expected<void, std::error_code> replace_file(const fs::path& target, std::string_view bytes,
                                                  std::optional<fs::perms> new_file_mode,
                                                  std::optional<fs::perms> mode_limit) {
    std::optional<fs::perms> mode = new_file_mode;
    std::error_code status_error;
    const auto existing = fs::symlink_status(target, status_error);
    if (!status_error && fs::is_regular_file(existing))
        mode = existing.permissions() & fs::perms::mask;
    if (mode_limit)
        mode = mode.value_or(fs::perms::owner_read | fs::perms::owner_write) & *mode_limit;

    const fs::path dir = target.parent_path();
    std::error_code created = std::make_error_code(std::errc::file_exists);
    fs::path temp;
    for (int attempt = 0; attempt < TEMP_NAME_ATTEMPTS; ++attempt) {
        temp = dir / fs::path(temp_prefix(target) + path_from_text(unique_token()).native());
        auto written = write_new_file(temp, bytes, mode);
        if (written) {
            created.clear();
            break;
        }
        created = written.error();
        if (created != std::errc::file_exists) break;
    }
    if (created) {
        // A file that failed half-way was ours; one that existed before was not, and is untouched
        // because creation failed before anything was written.
        if (created != std::errc::file_exists) {
            std::error_code ignored;
            fs::remove(temp, ignored);
        }
        return std::unexpected(created);
    }
    if (auto renamed = replace_rename(temp, target); !renamed) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return renamed;
    }
    remove_stale_temps(target);
    return {};
}

fs::path path_from_text(std::string_view text) {
    // The char8_t form makes the conversion UTF-8 on every platform, whatever the locale says.
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::optional<fs::path> path_below(const fs::path& root, const fs::path& path) {
    const auto base = root.lexically_normal();
    const auto full = path.lexically_normal();
    auto at = full.begin();
    for (const auto& part : base) {
        // A trailing separator leaves an empty last name: it adds no directory.
        if (part.empty()) continue;
        if (at == full.end() || !same_entry_name(part, *at)) return std::nullopt;
        ++at;
    }
    fs::path below;
    for (; at != full.end(); ++at) {
        if (!at->empty()) below /= *at;
    }
    return below;
}

}  // namespace vell::platform
