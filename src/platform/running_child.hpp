#pragma once
// Internal to the platform layer: the half of run_process that each system does its own way.
// process.cpp decides what happens and when (the limit and its restart once the input is written,
// the kill, the grace after it); process_posix.cpp and process_win32.cpp each implement a
// RunningChild, which starts the child, moves its bytes and reports what it sees, nothing more.
// Its wait (pump) also ends when the process is interrupted (platform/interrupt_wake.hpp).

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/process.hpp"

namespace vell::platform {

using Clock = std::chrono::steady_clock;

// The most one read from or write to a child's pipe moves at a time.
inline constexpr std::size_t PIPE_CHUNK = std::size_t{64} * 1024;

// Until the child runs, any failure (no descriptors or handles left for its pipes, say) means it
// could not be started; Io is kept for failures while waiting for a child that did start.
inline ProcessError spawn_error(std::error_code code) {
    return ProcessError{ProcessErrorKind::SpawnFailed, code};
}
inline ProcessError io_error(std::error_code code) {
    return ProcessError{ProcessErrorKind::Io, code};
}
inline ProcessError interrupted_error() {
    return ProcessError{ProcessErrorKind::Interrupted,
                        std::make_error_code(std::errc::interrupted)};
}

// What every start checks before anything exists: refuse_unpassable, then whether the process
// was interrupted, after which nothing new is started.
std::optional<ProcessError> refuse_to_start(const ProcessRequest& request);

// The time left until `until`, rounded up to whole milliseconds (what the systems' waits take):
// none without an end, zero once it has passed.
std::optional<std::chrono::milliseconds> milliseconds_until(std::optional<Clock::time_point> until);

class RunningChild {
  public:
    // Starts the child with the standard streams the request asks for; input to write is handed
    // over at once. A child that could not be started is a SpawnFailed error. The request must
    // outlive the RunningChild.
    static std::expected<RunningChild, ProcessError> start(const ProcessRequest& request);

    // A child not finished (an error on the way out) is killed with everything it started and
    // waited for, so that nothing outlives the run.
    ~RunningChild();
    RunningChild(RunningChild&& other) noexcept;
    RunningChild& operator=(RunningChild&& other) noexcept;
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    // Whether input is still being written to the child.
    bool writing_input() const;
    // Whether input is still being written or an output pipe has not yet reached its end.
    bool streams_open() const;
    // Whether the child has ended; it is not waited for here.
    bool has_ended();
    // Moves input and output until something changed (a pipe closed, the child ended, the
    // process was interrupted) or `until` has passed, whichever comes first; without `until`,
    // for as long as that takes.
    // It may return earlier: the caller looks again and asks once more.
    std::expected<void, ProcessError> pump(std::optional<Clock::time_point> until);
    // Kills the child and whatever it started: its process group on POSIX, its job on Windows.
    void kill_tree();
    // Stops collecting output, waits for the child to end and returns how it ended with
    // everything collected (`timed_out` is the caller's to set).
    std::expected<ProcessResult, ProcessError> finish();

  private:
    struct State;  // the system's handles, one definition per side
    explicit RunningChild(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace vell::platform
