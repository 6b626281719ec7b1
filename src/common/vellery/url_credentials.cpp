#include "common/vellery/url_credentials.hpp"

#include <array>
#include <expected>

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

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" as the byte it stands for; a "%" not followed by two hex digits stays as it is, as git
// leaves it.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
            hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The parts of "scheme://user-info@authority/rest" a URL with user-info has, by the URL's own
// rule: the authority runs from "//" to the first "/", "?" or "#", and the user-info is what
// stands before its last "@" (a password may hold another, or a space, a quote, a bracket).
struct UserInfoUrl {
    std::string_view scheme;
    std::string_view user_info;
    std::string_view before_user_info;  // "scheme://"
    std::string_view after_user_info;   // "host[:port]/rest", the "@" left out
    std::string_view host;              // "host[:port]"
};

std::optional<UserInfoUrl> split_user_info(std::string_view url) {
    constexpr std::string_view SEPARATOR = "://";
    const auto mark = url.find(SEPARATOR);
    if (mark == std::string_view::npos || mark == 0 || !is_alpha(url[0])) return std::nullopt;
    for (std::size_t i = 0; i < mark; ++i) {
        if (!is_scheme_char(url[i])) return std::nullopt;
    }
    const auto start = mark + SEPARATOR.size();
    auto end = start;
    while (end < url.size() && url[end] != '/' && url[end] != '?' && url[end] != '#') ++end;
    const auto at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    UserInfoUrl parts;
    parts.scheme = url.substr(0, mark);
    parts.before_user_info = url.substr(0, start);
    parts.user_info = url.substr(start, at);
    parts.after_user_info = url.substr(start + at + 1);
    parts.host = url.substr(start + at + 1, end - start - at - 1);
    return parts;
}

bool is_unreserved(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percent_encoded(std::string_view text) {
    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        if (is_unreserved(c)) {
            out.push_back(c);
            continue;
        }
        const auto byte = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0x0F]);
    }
    return out;
}

bool asks_credential_helper(std::string_view scheme) {
    constexpr std::array<std::string_view, 4> SCHEMES = {"http", "https", "ftp", "ftps"};
    std::string name;
    for (char c : scheme) name.push_back(lower(c));
    for (const auto known : SCHEMES) {
        if (name == known) return true;
    }
    return false;
}

}  // namespace

std::optional<UrlCredentials> url_credentials(std::string_view url) {
    const auto parts = split_user_info(url);
    if (!parts || !asks_credential_helper(parts->scheme)) return std::nullopt;
    UrlCredentials credentials;
    for (char c : parts->scheme) credentials.protocol.push_back(lower(c));
    credentials.host = std::string(parts->host);
    const auto colon = parts->user_info.find(':');
    credentials.username = percent_decoded(parts->user_info.substr(0, colon));
    // "user:@host" names an empty password, which git takes as given; "user@host" names none.
    if (colon != std::string_view::npos) {
        credentials.password = percent_decoded(parts->user_info.substr(colon + 1));
    }
    return credentials;
}

std::string url_without_secrets(std::string_view url) {
    const auto parts = split_user_info(url);
    if (!parts) return std::string(url);
    if (asks_credential_helper(parts->scheme)) {
        return std::string(parts->before_user_info) + std::string(parts->after_user_info);
    }
    const auto colon = parts->user_info.find(':');
    if (colon == std::string_view::npos) return std::string(url);
    return std::string(parts->before_user_info) + std::string(parts->user_info.substr(0, colon)) +
           "@" + std::string(parts->after_user_info);
}

bool url_holds_user_info(std::string_view url) {
    return split_user_info(url).has_value();
}

std::string shown_url(std::string_view url) {
    const auto parts = split_user_info(url);
    if (!parts) return std::string(url);
    return std::string(parts->before_user_info) + std::string(HIDDEN_CREDENTIALS) + "@" +
           std::string(parts->after_user_info);
}

std::expected<std::string, std::string> url_with_password(std::string_view url,
                                                          std::string_view password) {
    const auto parts = split_user_info(url);
    if (!parts || parts->user_info.empty() || parts->user_info.front() == ':') {
        return std::unexpected("the URL names no user name (scheme://USER@host/...)");
    }
    if (!asks_credential_helper(parts->scheme)) {
        return std::unexpected(
            "git takes a password from the URL for http, https, ftp and ftps only");
    }
    if (parts->user_info.find(':') != std::string_view::npos) {
        return std::unexpected("the URL already holds a password");
    }
    return std::string(parts->before_user_info) + std::string(parts->user_info) + ":" +
           percent_encoded(password) + "@" + std::string(parts->after_user_info);
}

std::string hide_url_credentials(std::string_view text, std::string_view known_url) {
    const auto parts = split_user_info(known_url);
    if (!parts) return hide_url_credentials(text);
    // The known URL's user-info is hidden whatever it holds; the scan below stops where a
    // message's quotes or spaces would end a URL.
    const std::string whole = "://" + std::string(parts->user_info) + "@";
    const std::string hidden = "://" + std::string(HIDDEN_CREDENTIALS) + "@";
    std::string shown(text);
    for (auto at = shown.find(whole); at != std::string::npos; at = shown.find(whole, at)) {
        shown.replace(at, whole.size(), hidden);
        at += hidden.size();
    }
    return hide_url_credentials(shown);
}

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
