#pragma once
// Who the store's commits are by, whoever runs them.

#include <string>
#include <string_view>
#include <vector>

namespace vell::git {

// Commit identity of every commit the store makes, given as "-c" overrides so that no commit
// relies on a user-level git identity.
inline constexpr std::string_view COMMIT_USER_NAME = "kiv-bootstrap";
inline constexpr std::string_view COMMIT_USER_EMAIL = "kiv-bootstrap@localhost.invalid";
// {"-c", "user.name=kiv-bootstrap", "-c", "user.email=<COMMIT_USER_EMAIL>"}
std::vector<std::string> commit_identity_args();

}  // namespace vell::git
