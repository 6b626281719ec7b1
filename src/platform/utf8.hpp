#pragma once
// Text helpers shared by every layer: the system treats all text as UTF-8 and never trusts
// bytes that come from outside (process output, file names, environment values) to be valid.

#include <string>
#include <string_view>

namespace vell::platform {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing every invalid sequence by U+FFFD the way the
// WHATWG/Unicode "maximal subpart" practice does (one U+FFFD per maximal invalid subpart).
std::string decode_utf8_lossy(std::string_view bytes);

// Appends `bytes` decoded as UTF-8 to `out` as UTF-16, with U+FFFD as decode_utf8_lossy puts it,
// and returns how many bytes were used: all of them, except that a sequence cut off by the end of
// `bytes` and valid so far is left over when `keep_cut_tail` (it may go on in the next piece).
std::size_t append_utf16(std::string_view bytes, bool keep_cut_tail, std::u16string& out);

// Removes leading and trailing characters with the Unicode White_Space property (not only
// ASCII: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000 too).
// `text` must be valid UTF-8.
std::string_view trim_unicode_whitespace(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 `text`.
std::size_t count_scalars(std::string_view text);

// The first `n` scalar values of valid UTF-8 `text` (the whole text when it is shorter).
std::string_view first_scalars(std::string_view text, std::size_t n);

}  // namespace vell::platform
