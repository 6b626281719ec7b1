#include "common/vellery/record_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/vellery/json_depth.hpp"

namespace vell::vellery {
namespace {

struct RecordCase {
    const char* name;
    std::string text;
    std::optional<std::string> parsed;  // the value's compact form; nothing when turned away
};

std::string nested_arrays(std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

TEST(RecordText, TurnsAwayWhatTheParserWouldMisreadAndKeepsTheRest) {
    const RecordCase cases[] = {
        {"object", R"({"a": 1, "b": "x"})", R"({"a":1,"b":"x"})"},
        {"any one value, not only an object", "[1, 2]", "[1,2]"},
        {"white space around the value", " \r\n{}\n", "{}"},
        {"UTF-8 inside strings", "{\"n\":\"caf\xC3\xA9\"}", "{\"n\":\"caf\xC3\xA9\"}"},
        {"repeated member: first place, last value", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {"empty text", "", std::nullopt},
        {"malformed", "{\"a\":", std::nullopt},
        {"two values", "{} {}", std::nullopt},
        {"comments are not JSON", "{} // note", std::nullopt},
        {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"invalid UTF-8 inside a string", "{\"a\":\"\xFF\"}", std::nullopt},
        {"raw NUL after a whole value", std::string("{}\0{\"a\":1}", 10), std::nullopt},
        {"nested as deep as allowed", nested_arrays(MAX_JSON_DEPTH), nested_arrays(MAX_JSON_DEPTH)},
        {"nested one level too deep", nested_arrays(MAX_JSON_DEPTH + 1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto value = parse_record_text(c.text);
        ASSERT_EQ(value.has_value(), c.parsed.has_value());
        if (value) {
            EXPECT_EQ(value->dump(), *c.parsed);
        }
    }
}

}  // namespace
}  // namespace vell::vellery
