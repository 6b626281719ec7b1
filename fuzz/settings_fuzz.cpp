// Any bytes as the text of settings.json. Reading must never crash or hang, and a save over the
// same text must give back the record that was read and keep every other member of the file,
// in its place and with its value. A second save with a different record (its URL taken from
// the input's raw bytes) must be read back as that record.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/vellery/json_depth.hpp"
#include "common/vellery/sync_settings.hpp"
#include "json_oracle.hpp"
#include "platform/utf8.hpp"

namespace {

using vell::fuzz::Json;
using vell::vellery::parse_settings_text;
using vell::vellery::render_settings_text;
using vell::vellery::SyncSettings;
using vell::vellery::SyncState;

constexpr std::string_view SYNC = "sync";
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

void check(bool ok, const char* property) {
    if (ok) return;
    std::fprintf(stderr, "broken: %s\n", property);
    std::abort();
}

// The top-level object as an independent reader takes it: one JSON value, no byte-order mark,
// not nested beyond what the settings reader promises to read.
std::optional<Json> top_level_object(std::string_view text) {
    if (text.starts_with(BYTE_ORDER_MARK)) return std::nullopt;
    auto [shape, value] = vell::fuzz::parse_within(text, vell::vellery::MAX_JSON_DEPTH);
    if (shape != vell::fuzz::Shape::Parsed || !value->is_object()) return std::nullopt;
    return value;
}

std::vector<std::string> member_names(const Json& object) {
    std::vector<std::string> names;
    for (const auto& [name, value] : object.items()) names.push_back(name);
    return names;
}

// Every number that is not an integer (a fraction or an exponent in its text) as the integer 0,
// outside strings; the rest of the text as it is. Such numbers are written in their own shortest
// form, which the layout check below must not hold against the JSON library's own.
std::string fractions_as_zero(std::string_view text) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            out += c;
            if (c == '\\' && i + 1 < text.size()) out += text[++i];
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = i + 1;
            while (end < text.size() &&
                   std::string_view("0123456789.eE+-").find(text[end]) != std::string_view::npos) {
                ++end;
            }
            const auto number = text.substr(i, end - i);
            out += number.find_first_of(".eE") == std::string_view::npos ? std::string(number)
                                                                         : std::string("0");
            i = end;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// The value with every number that is not an integer replaced by the integer 0.
Json fractions_zeroed(const Json& value) {
    if (value.is_number_float()) return Json(0);
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [name, member] : value.items()) out[name] = fractions_zeroed(member);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(fractions_zeroed(element));
        return out;
    }
    return value;
}

// A save's bytes: always one JSON object in the written form, whatever it was given.
Json saved_object(const std::string& saved) {
    check(vell::platform::is_valid_utf8(saved), "a save writes valid UTF-8");
    check(saved.find('\r') == std::string::npos, "a save writes no carriage return");
    check(!saved.empty() && saved.back() == '}', "a save ends with the closing brace");
    Json value = Json::parse(saved, nullptr, /*allow_exceptions=*/false);
    check(!value.is_discarded() && value.is_object(), "a save writes a JSON object");
    check(fractions_zeroed(value).dump(2) == fractions_as_zero(saved),
          "a save writes the pretty form");
    return value;
}

// The members of `before` other than "sync" are in `after`, in the same order and with equal
// values; "sync" stands where it stood, or last when it was missing.
void check_members_kept(const Json& before, const Json& after) {
    std::vector<std::string> expected = member_names(before);
    if (!before.contains(SYNC)) expected.emplace_back(SYNC);
    check(member_names(after) == expected, "a save keeps the member names and their order");
    for (const auto& [name, value] : before.items()) {
        if (name != SYNC) check(after.at(name) == value, "a save keeps every other member's value");
    }
}

SyncSettings other_record(const SyncSettings& read, std::string_view input) {
    SyncSettings changed = read;
    changed.state = static_cast<SyncState>((static_cast<int>(read.state) + 1) % 5);
    changed.consecutive_failures =
        read.consecutive_failures ^ static_cast<std::uint32_t>(input.size());
    changed.recovered_aborts = read.recovered_aborts + 1;
    changed.remote_url = std::string(input.substr(0, 40));
    changed.last_failure_reason = std::nullopt;
    changed.acked_ts = "";
    return changed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::optional<SyncSettings> read = parse_settings_text(text);
    const SyncSettings loaded = read.value_or(SyncSettings{});
    // A time that did not read is absent from the record and saved as such; only the note of it,
    // which is never saved, is gone after a save.
    SyncSettings kept = loaded;
    kept.unreadable_timestamps.clear();
    const std::optional<Json> before = top_level_object(text);

    // Load, save over the same text, load again.
    const std::string saved = render_settings_text(text, loaded);
    const Json after = saved_object(saved);
    const std::optional<SyncSettings> reread = parse_settings_text(saved);
    check(reread.has_value(), "a saved file holds a record");
    check(*reread == kept, "a save keeps the record that was read");
    if (before) {
        check_members_kept(*before, after);
    } else {
        check(member_names(after) == std::vector<std::string>{std::string(SYNC)},
              "a file that is no object becomes one holding only the record");
    }
    check(render_settings_text(saved, loaded) == saved, "saving the same record twice is stable");

    // A different record, with arbitrary bytes as its URL, over the same text.
    const SyncSettings changed = other_record(kept, text);
    const std::string resaved = render_settings_text(text, changed);
    const Json after_change = saved_object(resaved);
    const std::optional<SyncSettings> changed_read = parse_settings_text(resaved);
    check(changed_read.has_value(), "a file saved with any URL holds a record");
    SyncSettings expected = changed;
    // Bytes that are not UTF-8 cannot be written as they are; the record is still readable.
    if (!vell::platform::is_valid_utf8(*changed.remote_url)) {
        check(changed_read->remote_url.has_value() &&
                  vell::platform::is_valid_utf8(*changed_read->remote_url),
              "an invalid URL is written as valid text");
        expected.remote_url = changed_read->remote_url;
    }
    check(*changed_read == expected, "a save writes the record it is given");
    if (before) check_members_kept(*before, after_change);
    return 0;
}
