/*
 * Runs the helper program on a thread of its own and waits until a marker file shows that it has
 * the file open. The marker, the helper's end or the time limit ends the wait, and only the marker
 * sets the holding state.
 */
#include "common/support/held_file.hpp"

#include <atomic>
#include <memory>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace vell::test {

namespace {

// Starting a program under Wine can take seconds on a busy machine.
constexpr auto START_PATIENCE = std::chrono::seconds(30);

}  // namespace

HeldFile::HeldFile(std::string helper, const std::filesystem::path& file,
                   std::chrono::milliseconds duration)
    : marker_(scratch_ / "holding") {
    // Shared with the thread, which outlives this constructor: a local flag would be gone by the
    // time the helper ends.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    platform::ProcessRequest child;
    child.program = std::move(helper);
    // The marker is written once the file is open.
    child.args = {"hold",  platform::path_text_lossy(file),
                  "touch", platform::path_text_lossy(marker_),
                  "sleep", std::to_string(duration.count())};
    child.stdout_mode = platform::OutputMode::Null;
    child.stderr_mode = platform::OutputMode::Null;
    runner_ = std::thread([child, ended] {
        (void)platform::run_process(child);
        ended->store(true);
    });
    std::error_code ignored;
    const auto give_up = std::chrono::steady_clock::now() + START_PATIENCE;
    while (!ended->load() && std::chrono::steady_clock::now() < give_up) {
        if (std::filesystem::exists(marker_, ignored)) {
            holding_ = true;
            since_ = std::chrono::steady_clock::now();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

HeldFile::~HeldFile() {
    // Joined before the members go: destroying a joinable thread terminates the process, and the
    // helper still uses the scratch directory.
    runner_.join();
}

}  // namespace vell::test
