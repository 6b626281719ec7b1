#pragma once
// A person at a terminal who waits on a command sees that it works: once the command has run
// PROGRESS_AFTER, one line on standard error names the agent, the step and the seconds so far,
// rewritten in place every second, and erased when the command is done. A step that is one git
// call under a limit (a fetch, a push) counts its own seconds and says its limit, and that
// Ctrl-C is safe: a person facing a long wait knows how long it can last and that stopping it
// loses nothing. Where standard error is
// no terminal (the assistant's hooks, pipes, files) nothing at all is written.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vell::cli {

inline constexpr std::chrono::seconds PROGRESS_AFTER{2};

class ProgressLine {
  public:
    // `agent` may be empty (a command of the whole store). `work` names the step while no sync
    // cycle runs (the cycle names its own steps).
    ProgressLine(std::string agent, std::string work);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

  private:
    void show_until_stopped();

    std::string agent_;
    std::string work_;
    std::mutex mutex_;
    std::condition_variable stop_asked_;
    bool stop_ = false;
    std::thread thread_;  // not started where standard error is no terminal
};

// After the limit of a step: interrupting keeps the agent's work and the store as they are.
inline constexpr std::string_view PROGRESS_INTERRUPT_WORDS = "; Ctrl-C keeps everything";

// The line's text, without the carriage return: "vell: agent bob: fetch, 3 s", or with the
// step's limit "vell: agent bob: fetch, 69 s of at most 120 s; Ctrl-C keeps everything".
std::string progress_text(const std::string& agent, const std::string& step,
                          std::chrono::seconds elapsed,
                          std::optional<std::chrono::seconds> limit = std::nullopt);

}  // namespace vell::cli
