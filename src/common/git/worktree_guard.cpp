#include "common/git/worktree_guard.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/time_limits.hpp"
#include "common/git/worktree_dirs.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace vell::git {

namespace {

namespace fs = std::filesystem;

std::optional<fs::path> file_in_git_dir(const fs::path& worktree, std::string_view name) {
    auto dir = worktree_git_dir(worktree);
    if (!dir) return std::nullopt;
    return *dir / platform::path_from_text(name);
}

std::expected<platform::FileLock, std::error_code> take(const fs::path& lock,
                                                        std::chrono::milliseconds limit) {
    return limit.count() > 0 ? platform::FileLock::lock_within(lock, limit)
                             : platform::FileLock::try_lock(lock);
}

// Far longer than any look at the sign lasts.
constexpr std::chrono::milliseconds SIGN_WAIT{1000};

std::error_code no_git_dir() {
    return std::make_error_code(std::errc::no_such_file_or_directory);
}

// The locks a git killed in the worktree leaves in its own git directory: the index's, HEAD's
// (a commit moving the branch), and a commit's temporary index. The branch's lock in the shared
// directory only where the marker says a git moving the branch ran: elsewhere a first use racing
// this one may be creating the branch there right now.
void remove_dead_gits_locks(const fs::path& worktree, const fs::path& git_dir,
                            const fs::path& marker) {
    std::error_code ignored;  // gone already is what was wanted; git says so otherwise
    fs::remove(git_dir / "index.lock", ignored);
    fs::remove(git_dir / "HEAD.lock", ignored);
    for (const auto& lock : temporary_index_locks(git_dir)) fs::remove(lock, ignored);
    const auto said = platform::read_file(marker);
    if (!said || *said != BRANCH_MOVE_MARK) return;
    if (auto branch = head_branch_lock(worktree, git_dir)) fs::remove(*branch, ignored);
}

// The locks a git takes as it moves the branch HEAD names, those there now.
std::vector<fs::path> branch_move_locks(const fs::path& worktree, const fs::path& git_dir) {
    auto locks = temporary_index_locks(git_dir);
    std::vector<fs::path> candidates{git_dir / "HEAD.lock"};
    if (auto branch = head_branch_lock(worktree, git_dir)) candidates.push_back(std::move(*branch));
    for (auto& candidate : candidates) {
        if (platform::symlink_metadata(candidate)) locks.push_back(std::move(candidate));
    }
    return locks;
}

void remove_killed_gits_locks(const fs::path& worktree, const fs::path& git_dir,
                              const std::vector<fs::path>& before) {
    std::error_code ignored;  // gone already is what was wanted; the next git says so otherwise
    for (const auto& left : branch_move_locks(worktree, git_dir)) {
        if (std::find(before.begin(), before.end(), left) == before.end())
            fs::remove(left, ignored);
    }
}

}  // namespace

std::optional<fs::path> head_branch_lock(const fs::path& worktree, const fs::path& git_dir) {
    constexpr std::string_view SYMREF = "ref: ";
    const auto head = platform::read_file(git_dir / "HEAD");
    if (!head || !head->starts_with(SYMREF)) return std::nullopt;
    const auto common = common_git_dir(worktree);
    if (!common) return std::nullopt;
    const auto ref =
        platform::trim_unicode_whitespace(std::string_view(*head).substr(SYMREF.size()));
    return *common / platform::path_from_text(std::string(ref) + ".lock");
}

std::vector<fs::path> temporary_index_locks(const fs::path& git_dir) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(git_dir, error), end; !error && it != end; it.increment(error)) {
        const auto name = platform::path_text_lossy(it->path().filename());
        if (name.starts_with("next-index-") && name.ends_with(".lock")) found.push_back(it->path());
    }
    return found;
}

std::expected<GitExit, GitRunError> run_branch_move(
    const fs::path& worktree,
    const std::function<std::expected<GitExit, GitRunError>()>& git_call) {
    const auto git_dir = worktree_git_dir(worktree);
    const auto before = git_dir ? branch_move_locks(worktree, *git_dir) : std::vector<fs::path>();
    auto ran = git_call();
    if (!ran && git_dir &&
        (ran.error().kind == GitRunError::Kind::Timeout ||
         ran.error().kind == GitRunError::Kind::Interrupted)) {
        remove_killed_gits_locks(worktree, *git_dir, before);
    }
    return ran;
}

std::expected<WorktreeGuard, std::error_code> WorktreeGuard::try_take(const fs::path& worktree) {
    return wait_for(worktree, std::chrono::milliseconds(0));
}

std::expected<WorktreeGuard, std::error_code> WorktreeGuard::wait_for(
    const fs::path& worktree, std::chrono::milliseconds limit) {
    auto lock = file_in_git_dir(worktree, CYCLE_LOCK_NAME);
    auto request = file_in_git_dir(worktree, RERUN_REQUEST_NAME);
    if (!lock || !request) return std::unexpected(no_git_dir());
    auto taken = take(*lock, limit);
    if (!taken) return std::unexpected(taken.error());
    // Someone asking whether a cycle runs holds the sign for a moment only. Without it the cycle
    // still runs; it is just not seen.
    std::optional<platform::FileLock> sign;
    if (auto sign_file = file_in_git_dir(worktree, CYCLE_SIGN_NAME)) {
        auto held = platform::FileLock::lock_within(*sign_file, SIGN_WAIT);
        if (held) sign = std::move(*held);
    }
    return WorktreeGuard(std::move(*taken), std::move(*request), std::move(sign));
}

bool cycle_running(const fs::path& worktree) {
    auto sign = file_in_git_dir(worktree, CYCLE_SIGN_NAME);
    if (!sign) return false;
    auto probe = platform::FileLock::try_lock(*sign);
    return !probe && probe.error() == platform::lock_busy();
}

bool WorktreeGuard::take_request() const {
    std::error_code error;
    return fs::remove(request_, error);
}

bool request_rerun(const fs::path& worktree) {
    auto request = file_in_git_dir(worktree, RERUN_REQUEST_NAME);
    return request && platform::write_file(*request, "").has_value();
}

bool rerun_requested(const fs::path& worktree) {
    auto request = file_in_git_dir(worktree, RERUN_REQUEST_NAME);
    return request && platform::exists_following_links(*request);
}

void WorktreeChanges::release() {
    if (marker_.empty()) return;
    std::error_code ignored;  // left behind, it costs the next holder one needless look
    fs::remove(marker_, ignored);
    marker_.clear();
    lock_.release();
}

BranchMoveNote::BranchMoveNote(const fs::path& worktree) {
    const auto git_dir = worktree_git_dir(worktree);
    if (!git_dir) return;
    const auto marker = *git_dir / platform::path_from_text(CHANGE_MARKER_NAME);
    const auto branch = head_branch_lock(worktree, *git_dir);
    if (!branch || platform::symlink_metadata(*branch) || !platform::symlink_metadata(marker)) {
        return;
    }
    // Not written, the note only keeps a dead git's lock for the age rule to remove.
    if (platform::write_file(marker, BRANCH_MOVE_MARK)) marker_ = marker;
}

BranchMoveNote::~BranchMoveNote() {
    // Not taken back, the next holder removes a branch lock nobody holds: no git of ours moves
    // the branch without the change lock, which the caller still holds.
    if (!marker_.empty()) (void)platform::write_file(marker_, "");
}

std::chrono::milliseconds change_lock_wait() {
    return in_force(LIMIT_SYNC_STEP);
}

std::expected<WorktreeChanges, std::error_code> lock_worktree_changes(
    const fs::path& worktree, std::chrono::milliseconds limit) {
    const auto git_dir = worktree_git_dir(worktree);
    if (!git_dir) return std::unexpected(no_git_dir());
    const auto lock = *git_dir / platform::path_from_text(CHANGE_LOCK_NAME);
    const auto marker = *git_dir / platform::path_from_text(CHANGE_MARKER_NAME);
    auto taken = take(lock, limit);
    if (!taken) return std::unexpected(taken.error());
    if (platform::symlink_metadata(marker)) remove_dead_gits_locks(worktree, *git_dir, marker);
    if (auto written = platform::write_file(marker, ""); !written) {
        return std::unexpected(written.error());
    }
    return WorktreeChanges(std::move(*taken), marker);
}

std::optional<platform::FileLock> lock_stash_stack(const fs::path& worktree,
                                                   std::chrono::milliseconds limit) {
    auto common = common_git_dir(worktree);
    if (!common) return std::nullopt;
    auto taken = platform::FileLock::lock_within(*common / STASH_LOCK_NAME, limit);
    if (!taken) return std::nullopt;
    return std::move(*taken);
}

}  // namespace vell::git
