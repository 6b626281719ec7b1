/*
 * Puts an id through a fixed order of tests, characters, then length, then device names, and
 * reports the first one that fails. Letter case is folded for ASCII letters only, whatever the
 * locale.
 */
#include "common/git/agent_id.hpp"

#include <algorithm>
#include <array>

namespace vell::git {

namespace {

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool is_device_name(std::string_view id) {
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    if (std::ranges::any_of(plain,
                            [&](std::string_view name) { return equal_ignoring_case(id, name); })) {
        return true;
    }
    // The size test comes first, so id[3] exists. "com7" goes on to match below, while "COM0" and
    // "COM10" are ordinary ids.
    if (id.size() != 4 || id[3] < '1' || id[3] > '9') return false;
    return equal_ignoring_case(id.substr(0, 3), "COM") ||
           equal_ignoring_case(id.substr(0, 3), "LPT");
}

}  // namespace

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return ascii_upper(x) == ascii_upper(y);
           });
}

AgentIdProblem agent_id_problem(std::string_view id) {
    if (id.empty()) return AgentIdProblem::Characters;
    for (char c : id) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        // Any byte of a multi-byte character is outside the ASCII range and so rejected here.
        if (!ok) return AgentIdProblem::Characters;
    }
    // Each byte is ASCII by now, so the byte count is the character count; exactly
    // AGENT_ID_MAX_LENGTH still passes.
    if (id.size() > AGENT_ID_MAX_LENGTH) return AgentIdProblem::TooLong;
    if (is_device_name(id)) return AgentIdProblem::DeviceName;
    return AgentIdProblem::None;
}

}  // namespace vell::git
