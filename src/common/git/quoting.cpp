#include "common/git/quoting.hpp"

#include <cstddef>
#include <string>

#include "platform/utf8.hpp"

namespace vell::git {

namespace {

struct ScalarRange {
    char32_t first;
    char32_t last;
};

// Characters a terminal shows as nothing, as something else, or by turning the text around: the
// general categories Cc (controls), Cf (format: zero-width, direction marks and overrides, the
// byte-order mark, tags), Zl, Zp and every Zs but the plain space (Unicode 15.0). Shown raw, they
// would let a name look like a different one. Letters of any script, marks and symbols are kept.
constexpr ScalarRange HIDDEN[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool is_hidden(char32_t c) {
    for (const auto& range : HIDDEN) {
        if (c < range.first) return false;
        if (c <= range.last) return true;
    }
    return false;
}

// Length of the UTF-8 sequence that `lead` starts; the text is known to be valid.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

char32_t scalar_of(std::string_view sequence) {
    const auto lead = static_cast<unsigned char>(sequence[0]);
    if (sequence.size() == 1) return lead;
    const unsigned char lead_mask = sequence.size() == 2   ? 0x1F
                                    : sequence.size() == 3 ? 0x0F
                                                           : 0x07;
    char32_t value = lead & lead_mask;
    for (std::size_t i = 1; i < sequence.size(); ++i) {
        value = (value << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3Fu);
    }
    return value;
}

std::string hex_lower(char32_t value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), DIGITS[value & 0xFu]);
        value >>= 4;
    } while (value != 0);
    return digits;
}

}  // namespace

std::string quoted_form(std::string_view text) {
    // A rejected id or trigger may come straight from a command line; invalid bytes are shown
    // as U+FFFD rather than passed on into a message.
    const std::string valid =
        platform::is_valid_utf8(text) ? std::string(text) : platform::decode_utf8_lossy(text);
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < valid.size()) {
        const auto length = sequence_length(static_cast<unsigned char>(valid[pos]));
        const std::string_view sequence(valid.data() + pos, length);
        pos += length;
        const char32_t c = scalar_of(sequence);
        switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\0':
                out += "\\0";
                break;
            default:
                if (is_hidden(c)) {
                    out += "\\u{" + hex_lower(c) + "}";
                } else {
                    out += sequence;
                }
        }
    }
    return out + "\"";
}

std::string one_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        line += (text[i] == '\n' || text[i] == '\r') ? ' ' : text[i];
    }
    return line;
}

}  // namespace vell::git
