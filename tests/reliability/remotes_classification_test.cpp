// The words by which git says a remote repository is not there, as the record classifies them:
// the texts of each transport as git 2.39 writes them, and near misses.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>

#include "common/sync/sync_outcome.hpp"
#include "platform/fs.hpp"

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

// The real texts of the servers people host their repositories on, captured from them or quoted
// from the hosts' own pages (fixtures/remote_texts/cases.json says which and where): the class
// each gets, and the detail shown, the line that carries the cause.
TEST(RemoteClassification, EachServersRealTextGetsItsClassAndItsCause) {
    using namespace std::chrono_literals;
    const struct {
        const char* file;
        bool missing;
        const char* cause;  // the line the detail shows after "<step> failed: "
    } cases[] = {
        {"azure_devops_fetch_tf401019", true,
         "remote: TF401019: The Git repository with name or identifier XYZ does not exist or you "
         "do not have permissions for the operation you are attempting"},
        {"bitbucket_clone_repository_missing_403", true,
         "remote: The requested repository either does not exist or you do not have access. If you "
         "believe this repository exists and you have access, make sure you're authenticated"},
        {"bitbucket_clone_repository_missing_auth_failed", false,
         "remote: You may not have access to this repository or it no longer exists in this "
         "workspace. If you think this repository exists and you have access, make sure you are "
         "authenticated"},
        {"daemon_fetch_missing_repository", true,
         "fatal: remote error: access denied or repository not exported: /missing.git"},
        {"daemon_push_missing_repository", true,
         "fatal: remote error: access denied or repository not exported: /missing.git"},
        {"github_clone_repository_not_found", true, "remote: Repository not found"},
        {"github_push_permission_denied_403", false,
         "remote: Permission to dernerl/awesome.git denied to github-actions[bot]"},
        {"gitlab_clone_project_not_found", true,
         "remote: The project you were looking for could not be found or you don't have permission "
         "to view it"},
        {"gitolite_fetch_key_not_authorized", false,
         "<user>@127.0.0.1: Permission denied (publickey)"},
        {"gitolite_push_key_not_authorized", false,
         "<user>@127.0.0.1: Permission denied (publickey)"},
        {"gitolite_fetch_maxstartups_dropped_closed", false,
         "kex_exchange_identification: Connection closed by remote host"},
        {"gitolite_push_maxstartups_dropped_closed", false,
         "kex_exchange_identification: Connection closed by remote host"},
        {"gitolite_fetch_maxstartups_dropped_reset", false,
         "kex_exchange_identification: read: Connection reset by peer"},
        {"gitolite_push_maxstartups_dropped_reset", false,
         "kex_exchange_identification: read: Connection reset by peer"},
        {"gitolite_fetch_missing_repository", true,
         "FATAL: R any missing alice DENIED by fallthru"},
        {"gitolite_push_missing_repository", true, "FATAL: W any missing alice DENIED by fallthru"},
        {"gitolite_push_ref_rule_denied", false,
         "remote: FATAL: W refs/heads/a-locked agents alice DENIED by refs/heads/a-locked"},
        {"local_fetch_missing_repository_file_url", true,
         "fatal: '<root>/local/missing.git' does not appear to be a git repository"},
        {"local_fetch_missing_repository_path", true,
         "fatal: '<root>/local/missing.git' does not appear to be a git repository"},
        {"local_push_missing_repository_path", true,
         "fatal: '<root>/local/missing.git' does not appear to be a git repository"},
        {"local_fetch_ref_lock_held", false,
         "error: cannot lock ref 'refs/remotes/origin/main': Unable to create "
         "'<root>/local/clone/.git/refs/remotes/origin/main.lock': File exists"},
        {"local_push_ref_lock_held", false,
         "remote: error: cannot lock ref 'refs/heads/main': Unable to create "
         "'<root>/local/origin.git/./refs/heads/main.lock': File exists"},
        {"local_push_hook_refused", false, "remote: pushes to this repository are closed"},
        {"local_push_fetch_first", false,
         "error: failed to push some refs to '<root>/local/origin.git'"},
        {"local_push_non_fast_forward", false,
         "error: failed to push some refs to '<root>/local/origin.git'"},
        {"nginx_fetch_401_no_credentials", false,
         "fatal: could not read Username for 'http://127.0.0.1:<port>': terminal prompts disabled"},
        {"nginx_push_401_no_credentials", false,
         "fatal: could not read Username for 'http://127.0.0.1:<port>': terminal prompts disabled"},
        {"nginx_fetch_401_wrong_credentials", false,
         "fatal: Authentication failed for 'http://127.0.0.1:<port>/agents.git/'"},
        {"nginx_push_401_wrong_credentials", false,
         "fatal: Authentication failed for 'http://127.0.0.1:<port>/agents.git/'"},
        {"nginx_fetch_404_missing_repository", true,
         "fatal: repository 'http://127.0.0.1:<port>/missing.git/' not found"},
        {"nginx_push_404_missing_repository", true,
         "fatal: repository 'http://127.0.0.1:<port>/missing.git/' not found"},
        {"nginx_fetch_500", false,
         "fatal: unable to access 'http://127.0.0.1:<port>/broken/agents.git/': The requested URL "
         "returned error: 500"},
        {"nginx_push_500", false,
         "fatal: unable to access 'http://127.0.0.1:<port>/broken/agents.git/': The requested URL "
         "returned error: 500"},
        {"nginx_fetch_503", false,
         "fatal: unable to access 'http://127.0.0.1:<port>/busy/agents.git/': The requested URL "
         "returned error: 503"},
        {"nginx_push_503", false,
         "fatal: unable to access 'http://127.0.0.1:<port>/busy/agents.git/': The requested URL "
         "returned error: 503"},
        {"nginx_push_hook_read_only_404", false,
         "remote: error: Repository is read-only: frozen until ticket 404 is closed"},
        {"ssh_fetch_connection_refused", false,
         "ssh: connect to host 127.0.0.1 port <port>: Connection refused"},
        {"ssh_push_connection_refused", false,
         "ssh: connect to host 127.0.0.1 port <port>: Connection refused"},
        {"ssh_fetch_unknown_key", false, "<user>@127.0.0.1: Permission denied (publickey)"},
        {"ssh_push_unknown_key", false, "<user>@127.0.0.1: Permission denied (publickey)"},
    };
    const std::filesystem::path dir = REMOTE_TEXTS_DIR;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".txt") ++files;
    }
    EXPECT_EQ(files, std::size(cases)) << "a text of the folder has no expected class here";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto text = platform::read_file(dir / (std::string(c.file) + ".txt"));
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(names_missing_repository(*text), c.missing);
        const auto error = git::GitRunError::non_zero(*text);
        EXPECT_EQ(failure_reason(error) == REASON_REMOTE_404, c.missing) << failure_reason(error);
        // A detail longer than a record keeps is cut, "..." marking the cut.
        const auto detail = failure_detail("push", error, 30s);
        const std::string whole = "push failed: " + std::string(c.cause);
        if (detail.ends_with("...")) {
            EXPECT_GT(whole.size(), DETAIL_MAX_CHARS) << detail;
            EXPECT_TRUE(whole.starts_with(detail.substr(0, detail.size() - 3))) << detail;
        } else {
            EXPECT_EQ(detail, whole);
        }
    }
}

}  // namespace
}  // namespace vell::sync
