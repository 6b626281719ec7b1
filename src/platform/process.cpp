#include "platform/process.hpp"

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/interrupt.hpp"
#include "platform/interrupt_wake.hpp"
#include "platform/running_child.hpp"

namespace vell::platform {

namespace {

// After a kill, output already on its way is still collected for this long; then the runner
// stops waiting, because a grandchild that left the group or job may hold the pipes for ever.
constexpr auto KILL_GRACE = std::chrono::milliseconds(150);

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// A limit too large to add to the clock means no limit at all.
std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::nanoseconds> limit) {
    if (!limit) return std::nullopt;
    const auto now = Clock::now();
    if (*limit >= Clock::time_point::max() - now) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(*limit);
}

}  // namespace

std::optional<std::chrono::milliseconds> milliseconds_until(
    std::optional<Clock::time_point> until) {
    if (!until) return std::nullopt;
    const auto now = Clock::now();
    if (*until <= now) return std::chrono::milliseconds::zero();
    return std::chrono::ceil<std::chrono::milliseconds>(*until - now);
}

std::optional<ProcessError> refuse_unpassable(const ProcessRequest& request) {
    bool cut = has_nul(request.program);
    for (const auto& arg : request.args) cut = cut || has_nul(arg);
    for (const auto& [name, value] : request.env) {
        cut = cut || has_nul(name) || (value && has_nul(*value));
    }
    if (!cut) return std::nullopt;
    return ProcessError{ProcessErrorKind::Io, std::make_error_code(std::errc::invalid_argument)};
}

std::optional<ProcessError> refuse_to_start(const ProcessRequest& request) {
    if (auto refused = refuse_unpassable(request)) return refused;
    // The process is on its way out: whatever the caller still tries, nothing new may run.
    if (interruption()) return interrupted_error();
    return std::nullopt;
}

std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request) {
    if (auto refused = refuse_to_start(request)) return std::unexpected(*refused);
    auto child = RunningChild::start(request);
    if (!child) return std::unexpected(child.error());
    // Without a limit, finish() would wait for a child that closed its pipes for as long as it
    // runs; where an interruption can come, that wait stays in the loop, which watches for it.
    const bool watching = interrupt_wake_handle() != NO_INTERRUPT_WAKE;

    // Writing the input is bounded by the limit; once it is written, the limit counts afresh
    // for the rest, so that a large input does not eat into the child's own time.
    std::optional<Clock::time_point> deadline = deadline_after(request.limit);
    bool input_done = !child->writing_input();
    bool timed_out = false;
    std::optional<Clock::time_point> give_up;  // end of the grace after a kill
    while (true) {
        if (interruption()) {
            // The same kill as at the limit, without its grace: nobody will read the output.
            // A child that ended just now is reported interrupted too; the caller stops anyway.
            child->kill_tree();
            (void)child->finish();  // reaps it; how it ended no longer matters
            return std::unexpected(interrupted_error());
        }
        if (!input_done && !child->writing_input()) {
            input_done = true;
            deadline = deadline_after(request.limit);
        }
        if (!child->streams_open()) {
            // Only the child itself is left to wait for: without a limit, finish() waits for it
            // as long as it runs; with one, a child that ended just in time is not killed.
            if ((!deadline && !watching) || child->has_ended()) break;
        }
        const auto now = Clock::now();
        if (deadline && !timed_out && now >= *deadline) {
            child->kill_tree();
            timed_out = true;
            give_up = now + KILL_GRACE;
        }
        if (give_up && now >= *give_up) break;
        if (auto pumped = child->pump(give_up ? give_up : deadline); !pumped) {
            return std::unexpected(pumped.error());
        }
    }

    auto result = child->finish();
    if (!result) return std::unexpected(result.error());
    result->timed_out = timed_out;
    return result;
}

}  // namespace vell::platform
