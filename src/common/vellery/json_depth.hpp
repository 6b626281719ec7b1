#pragma once
// The record files a user may edit by hand are read into a JSON document whose copies and writes
// recurse once per level of nesting: a document nested deeply enough exhausts the stack of the
// process that reads it (a 40 KB file does). Such a text is refused before it is parsed and then
// read like any malformed file.

#include <cstddef>
#include <string_view>

namespace vell::vellery {

// Levels of arrays and objects a record file may nest; the top-level value is level 1. Far above
// anything a settings or agent record holds, far below what a 1 MiB thread stack can copy.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// True when the arrays and objects of `text` never nest deeper than `max_depth` levels. Brackets
// inside strings do not count. Says nothing about whether the text is valid JSON.
bool json_depth_within(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace vell::vellery
