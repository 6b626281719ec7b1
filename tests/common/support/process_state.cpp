/*
 * Polls for things other processes do: a file of numbers becoming whole, a process ending, a
 * process group emptying. Nothing here waits on a child, so the answers work for processes that
 * the test is not the parent of.
 */
#include "common/support/process_state.hpp"

#include <sstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#endif

#include "platform/fs.hpp"

namespace vell::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often a state is looked at again while waiting for it.
constexpr auto LOOK_AGAIN = 5ms;

}  // namespace

std::optional<std::vector<long>> wait_for_numbers(const std::filesystem::path& file,
                                                  std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (true) {
        // Without the final line feed the text may be cut short: "12 34" could be the start of "12
        // 345".
        if (const auto text = platform::read_file(file); text && text->ends_with('\n')) {
            std::istringstream in(*text);
            std::vector<long> numbers;
            for (long number = 0; in >> number;) numbers.push_back(number);
            if (!numbers.empty()) return numbers;
        }
        // Tested after the look, so even a limit of zero reads the file once.
        if (Clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(LOOK_AGAIN);
    }
}

#ifndef _WIN32
bool process_ended(long pid) {
#ifdef __linux__
    const auto stat =
        platform::read_file(std::filesystem::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) return true;
    // The state follows the name, which is in parentheses and may hold anything.
    const auto close = stat->rfind(')');
    // In "7 (a) b) Z 1" the last parenthesis closes the name, and the state letter stands two
    // characters after it.
    return close != std::string::npos && close + 2 < stat->size() &&
           ((*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X');
#else
    // Signal 0 only asks. A refusal for lack of permission means the process exists, so only ESRCH
    // counts as ended.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

bool process_ends_within(long pid, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!process_ended(pid) && Clock::now() < until) std::this_thread::sleep_for(LOOK_AGAIN);
    // Asked once more, so an end during the last sleep still counts.
    return process_ended(pid);
}

bool group_is_empty(long group) {
    // A negative id addresses the whole group.
    return ::kill(-static_cast<pid_t>(group), 0) != 0 && errno == ESRCH;
}
#endif

}  // namespace vell::test
