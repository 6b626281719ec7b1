#pragma once
// The text of a record file vell reads (settings.json, a legacy agent record) taken as one JSON
// value. Users edit these files by hand, so their text is checked before the parser sees it; both
// readers go through here so that they turn away the same texts.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace vell::vellery {

// The one JSON value of `text`, members in the file's order; nothing when the text is not valid
// UTF-8, starts with a byte-order mark, holds a raw NUL, nests deeper than MAX_JSON_DEPTH
// (json_depth.hpp) or is not exactly one JSON value. A repeated member name keeps the place of
// its first occurrence and takes the value of the last.
std::optional<nlohmann::ordered_json> parse_record_text(std::string_view text);

}  // namespace vell::vellery
