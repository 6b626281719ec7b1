/*
 * Cuts text at its line feeds into views of the caller's buffer, copying no characters.
 */
#include "platform/text_lines.hpp"

namespace vell::platform {

std::vector<std::string_view> split_lines(std::string_view text, CarriageReturn carriage_return) {
    std::vector<std::string_view> lines;
    // With Dropped, "a\r\n\nb" gives "a", "" and "b"; only the empty rest ends the loop.
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (carriage_return == CarriageReturn::Dropped && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace vell::platform
