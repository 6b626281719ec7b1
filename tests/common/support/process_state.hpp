#pragma once
// What became of a process the tests did not start themselves (a grandchild, or the git of a
// vell they started), told by its process id. POSIX only: Windows has no process groups or
// signals to ask with.

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace vell::test {

// The numbers, separated by blanks, of a file that a process of the tests writes, once it is
// whole: it ends with a line feed (one write of the whole line, or a rename of a finished file).
// Waits for that at most `limit`; nothing if it never came or holds no number.
std::optional<std::vector<long>> wait_for_numbers(const std::filesystem::path& file,
                                                  std::chrono::milliseconds limit);

// Neither running nor able to run again: no such process, or (Linux) a zombie, which the parent
// that has not reaped it yet, or nobody, still holds.
bool process_ended(long pid);

// Waits at most `limit` for process_ended(pid).
bool process_ends_within(long pid, std::chrono::milliseconds limit);

// No process is left in the group `group`: a zombie still counts as one.
bool group_is_empty(long group);

}  // namespace vell::test
