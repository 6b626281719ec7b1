#include "vell/progress_line.hpp"

#include <iostream>

#include "common/sync/cycle_step.hpp"
#include "platform/console.hpp"
#include "vell/cli.hpp"

namespace vell::cli {

std::string progress_text(const std::string& agent, const std::string& step,
                          std::chrono::seconds elapsed, std::optional<std::chrono::seconds> limit) {
    std::string text;
    if (!agent.empty()) text += "agent " + agent + ": ";
    text += step + ", " + std::to_string(elapsed.count()) + " s";
    if (limit) {
        text += " of at most " + std::to_string(limit->count()) + " s" +
                std::string(PROGRESS_INTERRUPT_WORDS);
    }
    return std::string(ERROR_PREFIX) + shown_line(text);
}

ProgressLine::ProgressLine(std::string agent, std::string work)
    : agent_(std::move(agent)), work_(std::move(work)) {
    if (!platform::is_terminal(platform::StandardStream::Error)) return;
    thread_ = std::thread([this] { show_until_stopped(); });
}

ProgressLine::~ProgressLine() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_asked_.notify_one();
    thread_.join();
}

void ProgressLine::show_until_stopped() {
    const auto started = std::chrono::steady_clock::now();
    std::size_t shown = 0;  // characters of the line on the terminal now
    std::unique_lock lock(mutex_);
    auto next = started + PROGRESS_AFTER;
    while (!stop_asked_.wait_until(lock, next, [this] { return stop_; })) {
        const auto at = std::chrono::steady_clock::now();
        auto step = sync::step_now();
        std::string line;
        if (step.name.empty()) {
            line = progress_text(agent_, work_,
                                 std::chrono::floor<std::chrono::seconds>(at - started));
        } else if (!step.limit) {
            line = progress_text(agent_, step.name,
                                 std::chrono::floor<std::chrono::seconds>(at - started));
        } else {
            // The step's own seconds, so that they compare with its limit.
            line = progress_text(agent_, step.name,
                                 std::chrono::floor<std::chrono::seconds>(at - step.since),
                                 std::chrono::ceil<std::chrono::seconds>(*step.limit));
        }
        // A shorter line covers what is left of the longer one before it.
        const auto width = line.size();
        if (line.size() < shown) line.append(shown - line.size(), ' ');
        shown = width;
        // One write of the whole line, so that it cannot interleave with another note.
        std::cerr << ('\r' + line) << std::flush;
        next += std::chrono::seconds(1);
    }
    if (shown > 0) std::cerr << ('\r' + std::string(shown, ' ') + '\r') << std::flush;
}

}  // namespace vell::cli
