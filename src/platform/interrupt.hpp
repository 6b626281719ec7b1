#pragma once
// Interruptions of a program that handles them itself: Ctrl-C, a terminal or console that goes
// away, a request to terminate. The program's main installs the handlers once; from then on the
// first interruption is recorded, the child that run_process waits for at that moment is killed
// with everything it started (as at its limit), and no later run_process or spawn_detached of
// the process starts anything: they fail at once with ProcessErrorKind::Interrupted. The program
// unwinds through those errors and ends with interrupted_exit_status().
//
// Without the handlers (the library inside another program, the tests) none of this happens:
// the system's default actions stand and the runner behaves as if this file did not exist.

#include <cstddef>
#include <expected>
#include <optional>
#include <system_error>

namespace vell::platform {

enum class Interruption {
    Interrupt,  // SIGINT; on Windows Ctrl-C or Ctrl-Break
    Terminate,  // SIGTERM
    // SIGHUP: the terminal went away. On Windows the console was closed, the user logged off or
    // the system shuts down; the system then ends the process itself shortly afterwards.
    HangUp,
};

// Installs the handlers for the whole process, before it starts any child; a second call does
// nothing. A signal that was ignored when the process started (a command run under nohup) stays
// ignored. An error when the system refused; nothing is installed then.
std::expected<void, std::error_code> install_interrupt_handlers();

// The first interruption since the handlers were installed; nothing before that, or without them.
std::optional<Interruption> interruption();

// Reads standard input into `buffer`, at most `size` bytes, waiting as long as it takes: how many
// were read; 0 at its end or on an error, and 0 once an interruption is recorded, also one that
// came just before the call. A plain blocking read started a moment after the interruption's
// handler ran would wait on for input that may never come (a hook's input held open).
std::size_t read_standard_input(char* buffer, std::size_t size);

// The exit status of a program that ends because of `what`: 128 + the signal's number, as shells
// report a command ended by that signal: 130, 143, 129. The same on Windows.
int interrupted_exit_status(Interruption what);

}  // namespace vell::platform
