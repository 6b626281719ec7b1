// A child process for the interrupt tests (POSIX). It installs the interrupt handlers, which the
// test process itself must not do: an interrupted process starts nothing any more, so every test
// after it would fail.
//
// Usage: interrupt_helper MODE SIGNAL DIR CHILD_HELPER
//   MODE     captured: the child's outputs on pipes and a limit, as git runs;
//            quiet: both outputs on the null device and no limit, so that nothing but the child
//            itself is left to wait for;
//            unhandled: no handlers, no signal: the helper waits for its child until somebody
//            kills the helper;
//            input: SIGNAL is raised before anything else, then standard input is read to its
//            end, printing "input: ended" when the read gave up (no child runs)
//   SIGNAL   the number of the signal to raise
//   DIR      where the files below go
// The helper writes its process id to DIR/helper.pid, installs the handlers and runs
// CHILD_HELPER, which writes its own id to DIR/child.pid and sleeps a minute. A second thread
// waits for DIR/child.pid and (on Linux) for the main thread to be asleep in the runner's wait,
// then raises SIGNAL on itself, so that only the handler's wake-up can end that wait. Then the
// helper prints one "name: value" line each:
//   run        interrupted, or how the run ended otherwise
//   wake_ms    from the raise to the runner's return
//   again      a later run_process: interrupted, or started
//   detached   a later spawn_detached: interrupted, or started
//   lock_ms    how long lock_within, asked to wait a minute for a lock held elsewhere, waited
//   lock       busy, or taken
// and exits with interrupted_exit_status (1 when no interruption was recorded).

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/file_lock.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vell::platform::ProcessErrorKind;
namespace fs = std::filesystem;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void write_pid(const fs::path& path) {
    const auto partial = path.string() + ".partial";
    if (std::FILE* file = std::fopen(partial.c_str(), "wb")) {
        std::fprintf(file, "%ld\n", static_cast<long>(::getpid()));
        std::fclose(file);
    }
    fs::rename(partial, path);
}

#if defined(__linux__)
pid_t own_thread_id() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Whether the thread sleeps in a system call (the runner's poll or wait), as the kernel says.
bool asleep(pid_t thread) {
    std::FILE* file =
        std::fopen(("/proc/self/task/" + std::to_string(thread) + "/stat").c_str(), "rb");
    if (file == nullptr) return false;
    char text[512] = {};
    const auto got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    const std::string stat(text, got);
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}
#endif

template <typename Result>
std::string how(const Result& result) {
    if (result) return "started";
    return result.error().kind == ProcessErrorKind::Interrupted ? "interrupted" : "failed";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: interrupt_helper MODE SIGNAL DIR CHILD_HELPER\n");
        return 125;
    }
    const std::string mode = argv[1];
    const int signal = std::atoi(argv[2]);
    const fs::path dir = argv[3];
    const std::string child_helper = argv[4];
    write_pid(dir / "helper.pid");
    if (mode != "unhandled" && !vell::platform::install_interrupt_handlers()) {
        std::fprintf(stderr, "interrupt_helper: cannot install the handlers\n");
        return 124;
    }

    if (mode == "input") {
        // As when the interruption lands between the handlers' installation and the read: the
        // test holds the input open, so only the recorded interruption can end the read.
        ::raise(signal);
        char buffer[256];
        while (vell::platform::read_standard_input(buffer, sizeof buffer) != 0) {
        }
        std::printf("input: ended\n");
        const auto stop = vell::platform::interruption();
        return stop ? vell::platform::interrupted_exit_status(*stop) : 1;
    }

    vell::platform::ProcessRequest sleeper;
    sleeper.program = child_helper;
    sleeper.args = {"pid", (dir / "child.pid").string(), "sleep", "60000"};
    if (mode == "quiet") {
        sleeper.stdout_mode = vell::platform::OutputMode::Null;
        sleeper.stderr_mode = vell::platform::OutputMode::Null;
    } else {
        sleeper.limit = 120s;
    }

    std::atomic<Clock::rep> raised_at{0};
    std::thread raiser;
#if defined(__linux__)
    const pid_t runner = own_thread_id();
#endif
    if (mode != "unhandled") {
        raiser = std::thread([&] {
            while (!fs::exists(dir / "child.pid")) std::this_thread::sleep_for(1ms);
#if defined(__linux__)
            while (!asleep(runner)) std::this_thread::sleep_for(1ms);
#endif
            raised_at = Clock::now().time_since_epoch().count();
            ::raise(signal);
        });
    }
    const auto ran = vell::platform::run_process(sleeper);
    const auto returned = Clock::now();
    if (raiser.joinable()) raiser.join();
    const auto raised = Clock::time_point(Clock::duration(raised_at.load()));

    std::string run = "interrupted";
    if (ran) {
        run = ran->timed_out ? "timed out" : "ended with " + std::to_string(ran->exit_code);
    } else if (ran.error().kind != ProcessErrorKind::Interrupted) {
        run = "failed: " + ran.error().code.message();
    }
    std::printf("run: %s\n", run.c_str());
    std::printf(
        "wake_ms: %lld\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(returned - raised).count()));

    vell::platform::ProcessRequest marker;
    marker.program = child_helper;
    marker.args = {"touch", (dir / "started-after").string()};
    marker.limit = 10s;
    std::printf("again: %s\n", how(vell::platform::run_process(marker)).c_str());
    std::printf("detached: %s\n", how(vell::platform::spawn_detached(marker)).c_str());

    const auto held = vell::platform::FileLock::try_lock(dir / "lock");
    const auto asked = Clock::now();
    const auto waited = vell::platform::FileLock::lock_within(dir / "lock", 60s);
    std::printf("lock_ms: %lld\n", ms_since(asked));
    std::printf("lock: %s\n", held && !waited ? "busy" : "taken");
    std::fflush(stdout);

    const auto stop = vell::platform::interruption();
    return stop ? vell::platform::interrupted_exit_status(*stop) : 1;
}
