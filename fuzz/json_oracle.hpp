#pragma once
// What the fuzz targets know about an input before the code under test sees it, found by means of
// their own: nlohmann's event parser, which keeps no document and so survives any depth.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vell::fuzz {

using Json = nlohmann::ordered_json;

// Counts the nesting while the text is parsed and stops the parse beyond `max_depth`.
class DepthProbe {
  public:
    explicit DepthProbe(std::size_t max_depth) : max_depth_(max_depth) {}

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const std::string&) { return true; }
    bool string(std::string&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return enter(); }
    bool key(std::string&) { return true; }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) { return enter(); }
    bool end_array() { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool too_deep() const { return too_deep_; }

  private:
    bool enter() {
        if (++depth_ <= max_depth_) return true;
        too_deep_ = true;
        return false;
    }
    bool leave() {
        --depth_;
        return true;
    }

    std::size_t max_depth_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

enum class Shape { Malformed, TooDeep, Parsed };

// The text as one JSON value in the strict form (no comments, nothing after the value), unless
// it is malformed or nests deeper than `max_depth`. A leading byte-order mark is left to the
// parser, which skips it.
inline std::pair<Shape, std::optional<Json>> parse_within(std::string_view text,
                                                          std::size_t max_depth) {
    // The grammar has no place for a raw NUL, but the parser takes one for the end of its input.
    if (text.find('\0') != std::string_view::npos) return {Shape::Malformed, std::nullopt};
    DepthProbe probe(max_depth);
    const bool valid = Json::sax_parse(text.begin(), text.end(), &probe,
                                       nlohmann::detail::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false);
    if (probe.too_deep()) return {Shape::TooDeep, std::nullopt};
    if (!valid) return {Shape::Malformed, std::nullopt};
    return {Shape::Parsed, Json::parse(text.begin(), text.end())};
}

}  // namespace vell::fuzz
