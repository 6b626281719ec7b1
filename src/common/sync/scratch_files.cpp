#include "common/sync/scratch_files.hpp"

#include <string>
#include <system_error>

#include "common/git/worktree_dirs.hpp"
#include "platform/fs.hpp"

namespace vell::sync {

void remove_scratch_leftovers(const std::filesystem::path& worktree) {
    const auto own = git::worktree_git_dir(worktree);
    if (!own) return;
    std::error_code ignored;  // gone already is what was wanted; a left one fails the step, named
    std::filesystem::remove_all(*own / platform::path_from_text(REPLAY_SCRATCH_DIR), ignored);
    std::filesystem::remove_all(*own / platform::path_from_text(MERGE_SCRATCH_DIR), ignored);
    const std::string check(CHECK_SCRATCH_INDEX);
    std::filesystem::remove(*own / platform::path_from_text(check), ignored);
    std::filesystem::remove(*own / platform::path_from_text(check + ".lock"), ignored);
}

}  // namespace vell::sync
