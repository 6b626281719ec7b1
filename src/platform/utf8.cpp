/*
 * Checks, repairs, converts and trims UTF-8 on top of one decoder, which reads a single scalar or
 * invalid run at a position and says how many bytes it took. Validation, lossy decoding and the
 * UTF-16 conversion step forward by that length, which is at least 1, so they always advance.
 * Counting and taking scalars skip the decoder and look only at continuation bytes, which is why
 * they depend on valid input.
 */
#include "platform/utf8.hpp"

#include <cstdint>

namespace vell::platform {

namespace {

// Lies above U+10FFFF, so it can't collide with a decoded scalar, and it is not white space
// either, so trimming stops at it.
constexpr char32_t INVALID = 0xFFFFFFFF;

struct Decoded {
    char32_t scalar;     // INVALID when the bytes at the position do not start a scalar
    std::size_t length;  // bytes consumed: the whole scalar, or the maximal invalid subpart
};

// One step of decoding at `pos`. The ranges of the second byte are what rules out overlongs,
// surrogates and values above U+10FFFF; stopping at the first byte outside them gives exactly
// one replacement per maximal subpart.
Decoded decode_at(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<std::uint8_t>(bytes[pos]);
    if (lead < 0x80) return {lead, 1};

    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    char32_t scalar = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        scalar = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        scalar = lead & 0x0Fu;
        // E0 9F BF would spell U+07FF, which fits in two bytes, so E0 needs A0 or more; ED A0 80
        // would be the surrogate U+D800, so ED stops at 9F.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        scalar = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // A stray continuation byte, C0, C1 or anything from F5 up can't begin a scalar and is
        // consumed alone.
        return {INVALID, 1};
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= bytes.size()) return {INVALID, i};
        const auto next = static_cast<std::uint8_t>(bytes[pos + i]);
        const std::uint8_t lo = i == 1 ? low : 0x80;
        const std::uint8_t hi = i == 1 ? high : 0xBF;
        // The offending byte is not consumed, since it may start a scalar itself: F0 9F 41 yields
        // an invalid run of 2, then "A".
        if (next < lo || next > hi) return {INVALID, i};
        // E2 82 AC starts as 2, becomes 0x82 and ends as 0x20AC.
        scalar = (scalar << 6) | (next & 0x3Fu);
    }
    return {scalar, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_continuation(char byte) {
    return (static_cast<std::uint8_t>(byte) & 0xC0u) == 0x80u;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto step = decode_at(bytes, pos);
        if (step.scalar == INVALID) return false;
        pos += step.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    // Only a first guess: one invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto step = decode_at(bytes, pos);
        if (step.scalar == INVALID) {
            out += REPLACEMENT;
        } else {
            out.append(bytes.substr(pos, step.length));
        }
        pos += step.length;
    }
    return out;
}

std::size_t append_utf16(std::string_view bytes, bool keep_cut_tail, std::u16string& out) {
    constexpr char16_t REPLACEMENT = 0xFFFD;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto step = decode_at(bytes, pos);
        if (step.scalar == INVALID) {
            // A valid lead whose subpart reaches the very end was cut there, not broken: any
            // byte that breaks the sequence would have ended the subpart before the end.
            const auto lead = static_cast<std::uint8_t>(bytes[pos]);
            if (keep_cut_tail && pos + step.length == bytes.size() && lead >= 0xC2 &&
                lead <= 0xF4) {
                // Text before the cut is already in `out`: "a" followed by E2 82 returns 1, and
                // the caller must present those two bytes again ahead of the next piece.
                return pos;
            }
            out += REPLACEMENT;
        } else if (step.scalar < 0x10000) {
            out += static_cast<char16_t>(step.scalar);
        } else {
            // The 20 bits left are split into two halves of 10: U+1F600 leaves 0xF600, giving D83D
            // and DE00.
            const char32_t above = step.scalar - 0x10000;
            out += static_cast<char16_t>(0xD800 + (above >> 10));
            out += static_cast<char16_t>(0xDC00 + (above & 0x3FF));
        }
        pos += step.length;
    }
    return pos;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto step = decode_at(text, begin);
        if (!is_white_space(step.scalar)) break;
        begin += step.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Steps back from the last byte to the lead of the final scalar; in valid text that scalar
        // ends exactly at `end`, so cutting at `start` removes it whole.
        std::size_t start = end - 1;
        while (start > begin && is_continuation(text[start])) --start;
        const auto step = decode_at(text, start);
        if (!is_white_space(step.scalar)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    for (char byte : text) {
        // Each scalar has exactly one byte that is not a continuation, its first.
        if (!is_continuation(byte)) ++count;
    }
    return count;
}

std::string_view first_scalars(std::string_view text, std::size_t n) {
    std::size_t pos = 0;
    for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) {
        // Takes the lead, then its continuation bytes, so the cut never falls inside a scalar.
        ++pos;
        while (pos < text.size() && is_continuation(text[pos])) ++pos;
    }
    return text.substr(0, pos);
}

}  // namespace vell::platform
