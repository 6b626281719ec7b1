// The words by which git says a remote repository is not there, as the record classifies them:
// the texts of each transport as git 2.39 writes them, and near misses.

#include <gtest/gtest.h>

#include "common/sync/sync_outcome.hpp"

namespace vell::sync {
namespace {

TEST(RemoteClassification, EachTransportsOwnWordsNameAMissingRepository) {
    const struct {
        const char* text;
        bool missing;
    } cases[] = {
        // Smart HTTP answered 404.
        {"fatal: repository 'http://127.0.0.1:38727/missing.git/' not found\n", true},
        {"fatal: repository 'https://host/a b.git/' not found\r\n", true},
        {"warning: redirecting\nfatal: repository 'http://h/x.git/' not found\n", true},
        // A local path and git daemon say it in words of their own.
        {"fatal: '/srv/missing.git' does not appear to be a git repository\n"
         "fatal: Could not read from remote repository.\n",
         true},
        {"fatal: remote error: access denied or repository not exported: /missing.git\n", true},
        // The two halves on different lines are not the message.
        {"error: repository 'x\nfatal: ' not found\n", false},
        {"fatal: couldn't find remote ref refs/heads/a-vintu\n", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names_missing_repository(c.text), c.missing) << testing::PrintToString(c.text);
    }
}

}  // namespace
}  // namespace vell::sync
