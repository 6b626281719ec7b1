#include "common/vellery/record_text.hpp"

#include "common/vellery/json_depth.hpp"
#include "platform/utf8.hpp"

namespace vell::vellery {

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

}  // namespace

std::optional<nlohmann::ordered_json> parse_record_text(std::string_view text) {
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    // The parser would quietly skip a byte-order mark, but a record is plain UTF-8 without one.
    if (text.starts_with(BYTE_ORDER_MARK)) return std::nullopt;
    // No JSON text holds a raw NUL, but the parser takes one for the end of its input and would
    // accept whatever follows it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    // Nesting deep enough to exhaust the stack while the document is built, copied or written.
    if (!json_depth_within(text)) return std::nullopt;
    // The parser assigns members through the ordered map's operator[], hence the first place and
    // the last value of a repeated name.
    auto value = nlohmann::ordered_json::parse(text.data(), text.data() + text.size(), nullptr,
                                               /*allow_exceptions=*/false,
                                               /*ignore_comments=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace vell::vellery
