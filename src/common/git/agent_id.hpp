#pragma once
// The rule an agent (or project) id must meet before it may become a directory name in the store
// and part of a branch name. Stores are synced between machines, so the rule is the same on every
// platform: what Windows cannot hold is refused everywhere.

#include <cstddef>
#include <string_view>

namespace vell::git {

inline constexpr std::size_t AGENT_ID_MAX_LENGTH = 100;

enum class AgentIdProblem {
    None,
    Characters,  // empty, or a character other than ASCII letters, digits, "-" and "_"
    TooLong,     // more than AGENT_ID_MAX_LENGTH characters: the paths would pass Windows' limit
    DeviceName,  // CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9 in any letter case: Windows devices
};

AgentIdProblem agent_id_problem(std::string_view id);

// Non-empty, only ASCII letters, ASCII digits, "-" and "_", at most AGENT_ID_MAX_LENGTH of them,
// and no Windows device name.
inline bool is_valid_agent_id(std::string_view id) {
    return agent_id_problem(id) == AgentIdProblem::None;
}

// Equal but for the letter case of ASCII letters.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace vell::git
