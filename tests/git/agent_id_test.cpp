/*
 * Checks which agent ids are accepted, and that a refused id yields both the matching
 * AgentIdProblem and a StoreError text giving the reason. The first test covers the plain yes or
 * no; the second covers the reasons, then ids that just escape refusal.
 */
#include "common/git/agent_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/git/store_error.hpp"

namespace vell::git {
namespace {

TEST(AgentId, RuleIsAsciiLettersDigitsDashUnderscore) {
    EXPECT_TRUE(is_valid_agent_id("vintu"));
    EXPECT_TRUE(is_valid_agent_id("Ab-9_zZ"));
    EXPECT_TRUE(is_valid_agent_id("-"));
    EXPECT_FALSE(is_valid_agent_id(""));
    EXPECT_FALSE(is_valid_agent_id("a+b"));
    // The explicit length 3 keeps the NUL inside the view; built from the literal alone it would
    // end at "a", a valid id.
    EXPECT_FALSE(is_valid_agent_id(std::string_view("a\0b", 3)));
}

// Ids that meet the character rule and are refused all the same say why.
TEST(AgentId, RefusalsThatMeetTheCharacterRuleSayWhy) {
    // "Con" beside "lpt3" shows that device names are matched without regard to case.
    const struct {
        std::string id;
        AgentIdProblem problem;
        const char* says;
    } cases[] = {
        {"lpt3", AgentIdProblem::DeviceName, "names a device on Windows"},
        {"Con", AgentIdProblem::DeviceName, "names a device on Windows"},
        {std::string(AGENT_ID_MAX_LENGTH + 1, 'x'), AgentIdProblem::TooLong,
         "(longer than 100 characters)"},
        {"a b", AgentIdProblem::Characters, "(must match [A-Za-z0-9_-]+)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(agent_id_problem(c.id), c.problem);
        EXPECT_NE(StoreError::invalid_id(c.id).display().find(c.says), std::string::npos)
            << StoreError::invalid_id(c.id).display();
    }
    // Near misses are ids like any other.
    for (const std::string& id :
         std::vector<std::string>{"COM0", "COM10", "LPT", "CONSOLE", "con-1", "nul_", "AUX2",
                                  std::string(AGENT_ID_MAX_LENGTH, 'a')}) {
        // The length limit is inclusive: 100 characters pass here, while the 101 above are
        // TooLong.
        EXPECT_EQ(agent_id_problem(id), AgentIdProblem::None) << id;
    }
}

}  // namespace
}  // namespace vell::git
