// A large file that another machine committed arrives by sync. An index entry whose file is not
// older than the index itself is "racily clean": git then hashes that whole file again at every
// index write, and a commit of a small file beside it runs past its limit, every time.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent_work_home.hpp"
#include "platform/fs.hpp"

namespace vell::test {
namespace {

// "  mtime: <seconds>:<nanoseconds>" of each entry of "git ls-files --debug", with its path.
std::vector<std::pair<std::string, long long>> entry_mtimes(const std::string& debug) {
    std::vector<std::pair<std::string, long long>> entries;
    std::istringstream lines(debug);
    std::string path;
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(" ")) {
            path = line;
            continue;
        }
        constexpr std::string_view MTIME = "  mtime: ";
        if (line.starts_with(MTIME)) {
            entries.emplace_back(path, std::stoll(line.substr(MTIME.size())));
        }
    }
    return entries;
}

TEST(LargeFileSync, AFileThatArrivesBySyncLeavesNoEntryRacilyCleanAndCommitsGoOn) {
    Remote remote;
    Machine machine;
    machine.join(remote.url());
    machine.write("note.md", "first\n");
    ASSERT_TRUE(machine.commit("first", {"note.md"}));

    // 200 MB from the other machine, of bytes that do not repeat in a way zlib would fold.
    std::string big(std::size_t{200} * 1024 * 1024, '\0');
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (auto& byte : big) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state);
    }
    remote.push_from_elsewhere({{"big.bin", big}}, "a large file");
    big.clear();
    big.shrink_to_fit();
    machine.vell_ok({"sync-pull", "--agent", AGENT_ID});
    ASSERT_TRUE(std::filesystem::exists(machine.worktree() / "big.bin"));

    const auto index = platform::metadata(machine.git_dir() / "index");
    ASSERT_TRUE(index.has_value());
    const auto index_seconds = index->modified.time_since_epoch().count();
    const auto entries = entry_mtimes(machine.git({"ls-files", "--debug"}));
    ASSERT_FALSE(entries.empty());
    for (const auto& [path, seconds] : entries) {
        EXPECT_LT(seconds, index_seconds) << path << " is not older than the index: racily clean";
    }

    // Under the limits users have, a small file's commit beside it goes through, every time.
    for (int i = 0; i < 10; ++i) {
        machine.write("note.md", "note " + std::to_string(i) + "\n");
        EXPECT_TRUE(machine.commit("note " + std::to_string(i), {"note.md"})) << i;
    }
}

}  // namespace
}  // namespace vell::test
