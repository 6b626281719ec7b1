#include "common/vellery/sync_settings.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/vellery/home.hpp"
#include "common/vellery/record_text.hpp"
#include "common/vellery/timestamp.hpp"
#include "common/vellery/url_credentials.hpp"
#include "platform/fs.hpp"

namespace vell::vellery {

namespace fs = std::filesystem;

namespace {

// Ordered, so that a save keeps the other members where the file had them.
using Json = nlohmann::ordered_json;

constexpr std::array<std::pair<SyncState, std::string_view>, 5> STATE_TEXTS{{
    {SyncState::Unset, "unset"},
    {SyncState::Enabled, "enabled"},
    {SyncState::Declined, "declined"},
    {SyncState::RemindLater, "remind-later"},
    {SyncState::Failing, "failing"},
}};

constexpr std::string_view STATE = "state";
constexpr std::string_view REMOTE_URL = "remote_url";
constexpr std::string_view LAST_PROMPTED_TS = "last_prompted_ts";
constexpr std::string_view REMIND_AFTER_TS = "remind_after_ts";
constexpr std::string_view ACKED_TS = "acked_ts";
constexpr std::string_view CONSECUTIVE_FAILURES = "consecutive_failures";
constexpr std::string_view RECOVERED_ABORTS = "recovered_aborts";
constexpr std::string_view LAST_FAILURE_TS = "last_failure_ts";
constexpr std::string_view LAST_FAILURE_REASON = "last_failure_reason";
constexpr std::string_view NEXT_RETRY_AFTER_TS = "next_retry_after_ts";

constexpr std::string_view BACKUP_INFIX = ".bak-";

class LinkRefusedCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "vell.settings_link"; }
    std::string message(int) const override { return std::string(SETTINGS_LINK_REFUSED_TEXT); }
};

// The text as a top-level JSON object, or nothing when it is anything else.
std::optional<Json> parse_object(std::string_view text) {
    auto value = parse_record_text(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// A missing member is fine; a present one of the wrong kind rejects the whole record.
bool read_optional_text(const Json& record, std::string_view name,
                        std::optional<std::string>& field) {
    auto it = record.find(name);
    if (it == record.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
}

// Only a plain non-negative integer fits: the parser gives unsigned numbers only for digits
// without a sign, fraction or exponent, so 1.0, 1e2 and -1 all fall out here.
bool read_counter(const Json& record, std::string_view name, std::uint32_t& field) {
    auto it = record.find(name);
    if (it == record.end()) return true;
    if (!it->is_number_unsigned()) return false;
    const auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    field = static_cast<std::uint32_t>(value);
    return true;
}

void drop_unreadable_time(std::string_view name, std::optional<std::string>& field,
                          std::vector<std::pair<std::string, std::string>>& unreadable) {
    if (!field || parse_rfc3339_utc(*field)) return;
    unreadable.emplace_back(std::string(name), std::move(*field));
    field.reset();
}

std::optional<SyncSettings> read_record(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    SyncSettings settings;
    std::uint32_t fetch_limit = 0;
    if (auto it = record.find(STATE); it != record.end()) {
        if (!it->is_string()) return std::nullopt;
        auto state = sync_state_from_text(it->get_ref<const std::string&>());
        if (!state) return std::nullopt;
        settings.state = *state;
    }
    const bool ok = read_optional_text(record, REMOTE_URL, settings.remote_url) &&
                    read_optional_text(record, LAST_PROMPTED_TS, settings.last_prompted_ts) &&
                    read_optional_text(record, REMIND_AFTER_TS, settings.remind_after_ts) &&
                    read_optional_text(record, ACKED_TS, settings.acked_ts) &&
                    read_counter(record, CONSECUTIVE_FAILURES, settings.consecutive_failures) &&
                    read_counter(record, RECOVERED_ABORTS, settings.recovered_aborts) &&
                    read_optional_text(record, LAST_FAILURE_TS, settings.last_failure_ts) &&
                    read_optional_text(record, LAST_FAILURE_REASON, settings.last_failure_reason) &&
                    read_optional_text(record, NEXT_RETRY_AFTER_TS, settings.next_retry_after_ts);
    if (!ok) return std::nullopt;
    // Compared with the clock, a text of another form would sort anywhere: "later" after every
    // instant, so the gate would never open again.
    drop_unreadable_time(NEXT_RETRY_AFTER_TS, settings.next_retry_after_ts,
                         settings.unreadable_timestamps);
    drop_unreadable_time(LAST_FAILURE_TS, settings.last_failure_ts, settings.unreadable_timestamps);
    // Only ever shown, never acted on: a value of the wrong kind is dropped rather than costing
    // the whole record, whose state decides whether anything syncs.
    if (!read_optional_text(record, LAST_SUCCESS_TS_MEMBER, settings.last_success_ts)) {
        settings.last_success_ts.reset();
    }
    drop_unreadable_time(LAST_SUCCESS_TS_MEMBER, settings.last_success_ts,
                         settings.unreadable_timestamps);
    if (!read_optional_text(record, LAST_FAILURE_DETAIL_MEMBER, settings.last_failure_detail)) {
        settings.last_failure_detail.reset();
    }
    // A limit of the wrong kind only costs the grown limit: the fetch starts from the step's.
    if (!read_counter(record, FETCH_LIMIT_MS_MEMBER, fetch_limit)) fetch_limit = 0;
    if (fetch_limit != 0) settings.fetch_limit_ms = fetch_limit;
    return settings;
}

Json optional_text(const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
}

Json encode_record(const SyncSettings& settings) {
    Json record = Json::object();
    record[STATE] = sync_state_text(settings.state);
    record[REMOTE_URL] = optional_text(settings.remote_url);
    record[LAST_PROMPTED_TS] = optional_text(settings.last_prompted_ts);
    record[REMIND_AFTER_TS] = optional_text(settings.remind_after_ts);
    record[ACKED_TS] = optional_text(settings.acked_ts);
    record[CONSECUTIVE_FAILURES] = settings.consecutive_failures;
    record[RECOVERED_ABORTS] = settings.recovered_aborts;
    record[LAST_FAILURE_TS] = optional_text(settings.last_failure_ts);
    record[LAST_FAILURE_REASON] = optional_text(settings.last_failure_reason);
    record[NEXT_RETRY_AFTER_TS] = optional_text(settings.next_retry_after_ts);
    if (settings.last_success_ts) record[LAST_SUCCESS_TS_MEMBER] = *settings.last_success_ts;
    if (settings.last_failure_detail) {
        record[LAST_FAILURE_DETAIL_MEMBER] = *settings.last_failure_detail;
    }
    if (settings.fetch_limit_ms) record[FETCH_LIMIT_MS_MEMBER] = *settings.fetch_limit_ms;
    return record;
}

// A name beside `target` that no earlier kept copy holds.
fs::path backup_name(const fs::path& target) {
    const std::string base =
        std::string(SETTINGS_FILE_NAME) + std::string(BACKUP_INFIX) + compact_utc_stamp(utc_now());
    const fs::path dir = target.parent_path();
    fs::path candidate = dir / platform::path_from_text(base);
    for (int n = 1; platform::symlink_metadata(candidate); ++n) {
        candidate = dir / platform::path_from_text(base + "." + std::to_string(n));
    }
    return candidate;
}

constexpr auto PRIVATE_FILE = fs::perms::owner_read | fs::perms::owner_write;

// Keeps bytes that a save cannot carry over (they do not form a JSON object) beside the file.
// They may hold a remote URL with its credentials, so the copy is its owner's alone.
std::expected<fs::path, std::error_code> keep_copy(const fs::path& target, std::string_view bytes) {
    auto name = backup_name(target);
    if (auto kept = platform::write_new_file(name, bytes, PRIVATE_FILE); !kept) {
        return std::unexpected(kept.error());
    }
    return name;
}

// A file that cannot even be read (no read permission, an I/O error) is moved aside whole: a
// rename needs no read access, and what the user had there survives under the backup name.
std::expected<fs::path, std::error_code> keep_unreadable(const fs::path& target) {
    auto name = backup_name(target);
    if (auto moved = platform::replace_rename(target, name); !moved) {
        return std::unexpected(moved.error());
    }
    return name;
}

// Replaces the file whole, so that a reader sees the old file or the new one, never a truncated
// one. A settings file vell creates is its owner's alone: it may name a private remote. One that
// holds credentials becomes its owner's alone whatever mode it had: a home made before (by the
// user or an older vell) often leaves it readable to everyone.
std::expected<void, std::error_code> replace_whole(const fs::path& target, std::string_view bytes,
                                                   bool holds_credentials) {
    auto replaced = platform::replace_file(
        target, bytes, PRIVATE_FILE,
        holds_credentials ? std::optional<fs::perms>(PRIVATE_FILE) : std::nullopt);
    // A directory the user may not create files in, holding a settings file they may write: the
    // whole-file replacement is impossible there, but the file itself can still take the new
    // record in place.
    if (!replaced && replaced.error() == std::errc::permission_denied &&
        platform::metadata(target)) {
        return platform::write_file(target, bytes, /*flush_to_disk=*/true);
    }
    return replaced;
}

// The parser's own writer prints an exponent with a sign and two digits at least ("1e-07",
// "1e+100"); a settings file has the shortest decimal form that reads back to the same double,
// the exponent without "+" or leading zeros. Where the writer chooses plain or exponent notation
// is kept, and so is the fraction of a whole-valued float ("100.0"), so that it stays a float.
std::string shortest_number(double value) {
    constexpr int MAX_PLAIN_EXPONENT = 15;  // as the parser's writer: digits10 of a double
    constexpr int MIN_PLAIN_EXPONENT = -4;
    char buffer[64];
    // Scientific notation without a precision gives the shortest digits that round-trip.
    const auto done =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(done.ptr - buffer));
    std::string out;
    if (text.starts_with('-')) {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    const auto exponent_text = text.substr(e + 1);
    std::from_chars(exponent_text.data() + (exponent_text.starts_with('+') ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1;  // where the decimal point goes, counted from the first digit
    if (k <= n && n <= MAX_PLAIN_EXPONENT) {
        out += digits + std::string(static_cast<std::size_t>(n - k), '0') + ".0";
    } else if (0 < n && n <= MAX_PLAIN_EXPONENT) {
        out += digits.substr(0, static_cast<std::size_t>(n)) + "." +
               digits.substr(static_cast<std::size_t>(n));
    } else if (MIN_PLAIN_EXPONENT < n && n <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
    } else {
        out += digits.substr(0, 1);
        if (k > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(exponent);
    }
    return out;
}

// The parser's pretty layout (two spaces a level, ": " after a name, "{}" and "[]" when empty),
// with numbers that are not integers in their shortest form.
void write_pretty(const Json& value, int indent, std::string& out) {
    const auto pad = [&out](int width) { out.append(static_cast<std::size_t>(width), ' '); };
    if (value.is_object() || value.is_array()) {
        const bool object = value.is_object();
        if (value.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        out += object ? "{\n" : "[\n";
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            pad(indent + 2);
            if (object) {
                out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace) + ": ";
            }
            write_pretty(*it, indent + 2, out);
        }
        out += "\n";
        pad(indent);
        out += object ? "}" : "]";
        return;
    }
    if (value.is_number_float()) {
        out += shortest_number(value.get<double>());
        return;
    }
    // Replacing invalid UTF-8 (a URL taken from a command line may carry any bytes) keeps the
    // writer from throwing; the file stays valid UTF-8 for the next load.
    out += value.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace

std::string_view sync_state_text(SyncState state) {
    for (const auto& [value, text] : STATE_TEXTS) {
        if (value == state) return text;
    }
    return STATE_TEXTS[0].second;
}

std::optional<SyncState> sync_state_from_text(std::string_view text) {
    for (const auto& [value, name] : STATE_TEXTS) {
        if (name == text) return value;
    }
    return std::nullopt;
}

fs::path settings_path() {
    return home_dir() / SETTINGS_FILE_NAME;
}

std::optional<SyncSettings> parse_settings_text(std::string_view text) {
    auto base = parse_object(text);
    if (!base) return std::nullopt;
    auto sync = base->find(SYNC_MEMBER);
    if (sync == base->end()) return std::nullopt;
    return read_record(*sync);
}

std::string render_settings_text(const std::optional<std::string>& existing,
                                 const SyncSettings& settings) {
    std::optional<Json> base;
    if (existing) base = parse_object(*existing);
    if (!base) base = Json::object();
    // operator[] replaces an existing member where it stands and appends a new one at the end.
    (*base)[SYNC_MEMBER] = encode_record(settings);
    std::string text;
    write_pretty(*base, 0, text);
    return text;
}

std::expected<SyncSettings, std::error_code> settings_from_read(
    const std::expected<std::string, std::error_code>& read, bool held) {
    if (!read) {
        if (held) return std::unexpected(read.error());
        return SyncSettings{};
    }
    return parse_settings_text(*read).value_or(SyncSettings{});
}

ExistingSettings judge_existing_settings(const std::expected<std::string, std::error_code>& read,
                                         bool held) {
    if (!read) return held ? ExistingSettings::LeaveAlone : ExistingSettings::MoveAside;
    return parse_object(*read) ? ExistingSettings::Build : ExistingSettings::CopyAside;
}

// A file that is held, or is no regular file at all (a pipe, a device, a directory), says
// nothing of the record: a save built on the default would overwrite whatever it stands for.
bool record_unknown(const std::expected<std::string, std::error_code>& read) {
    return !read && (platform::is_held_by_another_program(read.error()) ||
                     platform::is_not_regular_file(read.error()));
}

std::expected<SyncSettings, std::error_code> load_sync_settings_to_change() {
    const auto read = platform::read_file(settings_path());
    return settings_from_read(read, record_unknown(read));
}

SyncSettings load_sync_settings() {
    // A file held by another program reads as the default here: whoever only looks may act on
    // Unset (nothing syncs this once), and never writes.
    return load_sync_settings_to_change().value_or(SyncSettings{});
}

std::optional<std::error_code> settings_refusal() {
    const auto read = platform::read_file(settings_path());
    if (read || !platform::is_not_regular_file(read.error())) return std::nullopt;
    return read.error();
}

std::optional<std::string> settings_file_problem() {
    const auto read = platform::read_file(settings_path());
    if (!read) {
        if (read.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        if (platform::is_held_by_another_program(read.error())) {
            return "it is held by another program";
        }
        return "it cannot be read: " + platform::error_text(read.error());
    }
    const auto base = parse_object(*read);
    if (!base) return "it is not a JSON object (a syntax error such as a trailing comma?)";
    const auto sync = base->find(SYNC_MEMBER);
    if (sync != base->end() && !read_record(*sync)) {
        return "its \"sync\" member is not a valid sync record";
    }
    return std::nullopt;
}

std::error_code link_refused_error() {
    static const LinkRefusedCategory category;
    return {1, category};
}

std::expected<void, std::error_code> save_sync_settings(const SyncSettings& settings,
                                                        std::filesystem::path* set_aside) {
    const auto path = settings_path();
    auto target = platform::final_target(path);
    if (!target) return std::unexpected(target.error());
    // Settings kept in a dotfiles repository are followed; a link to anything but a record (a
    // system file, a device, a text of another program's) is no record of ours, and replacing
    // what it names, or setting a copy beside it, would be writing where the home never was.
    if (const auto own = platform::symlink_metadata(path);
        own && own->kind == platform::FileKind::Symlink && platform::symlink_metadata(*target)) {
        const auto bytes = platform::read_file(*target, platform::FinalLink::Refuse);
        if (bytes ? !parse_object(*bytes) : !platform::is_held_by_another_program(bytes.error())) {
            return std::unexpected(link_refused_error());
        }
    }

    // Read right before writing, so members another program added since the caller's load
    // survive. An existing file that cannot be read at all is moved aside and replaced: every
    // later load depends on a readable record. One that another program holds is not unreadable,
    // only busy: what it holds is unknown, so it is neither moved nor written over.
    std::optional<std::string> existing;
    if (auto old = platform::metadata(*target)) {
        auto bytes = platform::read_file(*target, platform::FinalLink::Refuse);
        switch (judge_existing_settings(bytes, record_unknown(bytes))) {
            case ExistingSettings::Build:
                existing = std::move(*bytes);
                break;
            case ExistingSettings::CopyAside: {
                auto kept = keep_copy(*target, *bytes);
                if (!kept) return std::unexpected(kept.error());
                if (set_aside) *set_aside = std::move(*kept);
                break;
            }
            case ExistingSettings::MoveAside:
                if (old->kind == platform::FileKind::Regular) {
                    auto kept = keep_unreadable(*target);
                    if (!kept) return std::unexpected(kept.error());
                    if (set_aside) *set_aside = std::move(*kept);
                }
                break;
            case ExistingSettings::LeaveAlone:
                return std::unexpected(bytes.error());
        }
    }

    const std::string text = render_settings_text(existing, settings);

    // A missing directory makes the write below fail with its own, more telling error.
    std::error_code ignored;
    fs::create_directories(target->parent_path(), ignored);
    const bool holds_credentials = settings.remote_url && url_holds_user_info(*settings.remote_url);
    return replace_whole(*target, text, holds_credentials);
}

}  // namespace vell::vellery
