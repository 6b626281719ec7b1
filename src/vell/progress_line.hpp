#pragma once
// A person at a terminal who waits on a command sees that it works: once the command has run
// PROGRESS_AFTER, one line on standard error names the agent, the step and the seconds so far,
// rewritten in place every second, and erased when the command is done. Where standard error is
// no terminal (the assistant's hooks, pipes, files) nothing at all is written.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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

// The line's text, without the carriage return: "vell: agent bob: fetch, 3 s".
std::string progress_text(const std::string& agent, const std::string& step,
                          std::chrono::seconds elapsed);

}  // namespace vell::cli
