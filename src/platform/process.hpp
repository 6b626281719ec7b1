#pragma once
// The one way the system starts processes. No shell is ever involved: the program and each
// argument reach the child exactly as given.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vell::platform {

enum class StdinMode {
    Null,  // the null device
    // A pipe that receives ProcessRequest::stdin_bytes (possibly none) and is then closed.
    Bytes,
    HeldOpen,  // a pipe that receives nothing and stays open until the child has ended
};

enum class OutputMode {
    Capture,  // a pipe, read to the end while the child runs
    Null,     // the null device
    // The file at ProcessRequest::stdout_file (standard output only), which must exist and is
    // emptied first; a link there is never followed. What the child writes goes straight to the
    // file, so that output of any size never passes through this process's memory. The caller
    // creates the file, and so learns itself why a place cannot take one.
    File,
};

struct ProcessRequest {
    // A bare name is searched on PATH; a name with a directory separator is used as is.
    std::string program;
    std::vector<std::string> args;  // argv[1..]; argv[0] is `program`
    // Applied in order on top of this process's environment: a value sets, nothing removes.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // The directory the child starts in; absent: this process's current directory.
    std::optional<std::filesystem::path> working_dir;
    StdinMode stdin_mode = StdinMode::Null;
    std::string stdin_bytes;
    OutputMode stdout_mode = OutputMode::Capture;
    OutputMode stderr_mode = OutputMode::Capture;
    std::filesystem::path stdout_file;  // OutputMode::File
    // Without a limit the runner waits for as long as the child runs. With one, the child (and on
    // POSIX its whole process group) is killed when the limit elapses. The limit counts from the
    // moment all input has been written; writing the input is itself bounded by the same limit,
    // so a child that never reads cannot hold the caller either.
    std::optional<std::chrono::nanoseconds> limit;
};

struct ProcessResult {
    // Exit code of a child that exited. A child killed on POSIX reports 128 + signal here and the
    // signal in `signal`; on Windows a child terminated at its limit exits with code 1.
    int exit_code = 0;
    std::optional<int> signal;
    bool timed_out = false;  // the limit elapsed and the child was killed
    std::string out;         // everything captured from standard output
    std::string err;         // everything captured from standard error

    bool succeeded() const { return !timed_out && !signal && exit_code == 0; }
};

enum class ProcessErrorKind {
    SpawnFailed,  // the child could not be started (for example: program not found)
    Io,           // waiting for the child or reading its output failed, or (invalid_argument)
                  // an argument that cannot reach the child whole
    // The process was interrupted (platform/interrupt.hpp): the child was killed with everything
    // it started, or was never started because the interruption came first. The code is
    // std::errc::interrupted.
    Interrupted,
};

struct ProcessError {
    ProcessErrorKind kind;
    std::error_code code;
};

// Checks what must reach the child whole: the program, every argument and every environment
// name and value. The operating system takes each of them as a NUL-terminated string, so one with
// a NUL byte inside would arrive cut short and mean something else; it is refused instead, as an
// Io error with the code invalid_argument. Both functions below call it before starting anything.
std::optional<ProcessError> refuse_unpassable(const ProcessRequest& request);

// Runs the child to completion (or to its limit). Standard output and standard error are drained
// concurrently, so a child writing megabytes to either cannot block. Once the child was killed the
// runner stops waiting for the pipes shortly afterwards, even when a grandchild still holds them.
// On POSIX the child starts a session of its own: it leads its own process group and has no
// controlling terminal, so nothing it starts can ask a question on the caller's terminal. On
// Linux the child is also killed when the thread that started it ends, however it ends (SIGKILL
// included), so that a child never outlives a caller killed while it waited.
// With the interrupt handlers installed (platform/interrupt.hpp), an interruption kills the child
// and its group at once and the run fails with Interrupted; once interrupted, nothing is started.
std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request);

// Starts the child detached: its standard streams on the null device, in a session (POSIX) or
// process group and console (Windows) of its own, not waited for. `stdin_mode`, the output modes
// and `limit` of the request are ignored. On POSIX an ended detached child stays a zombie until
// the next spawn_detached of this process reaps it or this process exits; meant for short-lived
// callers. After an interruption (platform/interrupt.hpp) it starts nothing and fails with
// Interrupted.
std::expected<void, ProcessError> spawn_detached(const ProcessRequest& request);

// Whether starting `program` would find a file to run, searched as run_process searches it (PATH
// as it is at this moment) and without starting anything: a person can be told "not found"
// before any work begins, at the cost of a few file lookups.
bool program_found(const std::string& program);

}  // namespace vell::platform
