#include "common/vellery/url_credentials.hpp"

namespace vell::vellery {

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Where the authority of a URL ends: at its path, query or fragment, or where the text around
// it does (white space, quotes, brackets of a message).
bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == ' ' || c == '\t' || c == '\r' || c == '\n' ||
           c == '\'' || c == '"' || c == '<' || c == '>' || c == '`';
}

}  // namespace

std::string hide_url_credentials(std::string_view text) {
    constexpr std::string_view SEPARATOR = "://";
    std::string shown;
    shown.reserve(text.size());
    std::size_t copied = 0;
    for (auto mark = text.find(SEPARATOR); mark != std::string_view::npos;
         mark = text.find(SEPARATOR, mark + SEPARATOR.size())) {
        // A scheme is a letter followed by letters, digits, "+", "-" or ".".
        auto scheme = mark;
        while (scheme > copied && is_scheme_char(text[scheme - 1])) --scheme;
        while (scheme < mark && !is_alpha(text[scheme])) ++scheme;
        if (scheme == mark) continue;

        const auto start = mark + SEPARATOR.size();
        auto end = start;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        // The last "@" of the authority ends the user info: a password may hold another.
        const auto at = text.substr(start, end - start).rfind('@');
        if (at == std::string_view::npos) continue;
        shown.append(text.substr(copied, start - copied));
        shown.append(HIDDEN_CREDENTIALS);
        copied = start + at;
        mark = copied;
    }
    shown.append(text.substr(copied));
    return shown;
}

}  // namespace vell::vellery
