#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/interrupt_wake.hpp"
#include "platform/process.hpp"
#include "platform/running_child.hpp"

extern char** environ;

namespace vell::platform {

namespace {

// Where no process descriptor exists, how often a child with a limit is checked once its pipes
// have closed.
constexpr auto EXIT_CHECK_STEP = std::chrono::milliseconds(2);

std::error_code errno_code(int error = errno) {
    return std::error_code(error, std::system_category());
}

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

// Both ends close-on-exec: a child spawned concurrently by another thread must not inherit
// them, or our reader would never see end of file. The dup2 onto 0/1/2 clears the flag in the
// child that is meant to have the pipe.
std::expected<Pipe, std::error_code> make_pipe() {
    int fds[2];
#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_code());
#else
    if (::pipe(fds) != 0) return std::unexpected(errno_code());
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
    Pipe pipe{Fd(fds[0]), Fd(fds[1])};
    // A caller started with a standard stream closed hands out 0, 1 or 2 for a pipe; the dup2
    // onto the child's standard streams would then overwrite one pipe end with another.
    for (Fd* end : {&pipe.read, &pipe.write}) {
        if (end->get() > 2) continue;
        Fd moved(::fcntl(end->get(), F_DUPFD_CLOEXEC, 3));
        if (!moved.open()) return std::unexpected(errno_code());
        *end = std::move(moved);
    }
    return pipe;
}

std::expected<void, std::error_code> set_nonblocking(const Fd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(errno_code());
    }
    return {};
}

// Where a bare program name is looked for, in order, as execvp does: each directory of this
// process's PATH as it is at this moment (an empty entry is the current directory; no PATH is
// the system's default), or the name itself when it holds a '/'.
std::vector<std::string> program_candidates(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return {program};
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::size_t begin = 0;
    while (true) {
        const auto end = std::min(dirs.find(':', begin), dirs.size());
        const auto dir = dirs.substr(begin, end - begin);
        candidates.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
        if (end == dirs.size()) break;
        begin = end + 1;
    }
    return candidates;
}

// One step of the child between its start and the exec.
struct ChildAction {
    enum class Kind { Open, Dup2, Chdir };
    Kind kind;
    int fd = -1;                 // Open, Dup2: the descriptor the child ends up with
    int from = -1;               // Dup2
    const char* path = nullptr;  // Open, Chdir
    int flags = 0;               // Open
};

// Everything the child needs, prepared before it starts: until its exec it shares this
// process's memory, so it may make system calls only (no allocation, no lock, no handler).
struct ChildPlan {
    const ChildAction* actions = nullptr;
    std::size_t action_count = 0;
    const char* const* programs = nullptr;  // the candidates, ending with nullptr
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const sigset_t* mask = nullptr;  // the caller's signal mask, the child's from its exec on
    pid_t parent = 0;
    bool tied = false;  // ends with the thread that starts it
    // Written by the child: the error that kept it from its exec. Read by the caller once vfork
    // has returned there, which the compiler cannot see coming: volatile makes it read memory.
    volatile int failure = 0;
};

[[noreturn]] void fail_child(ChildPlan& plan, int error) {
    plan.failure = error != 0 ? error : ECHILD;
    ::_exit(127);
}

bool run_action(const ChildAction& action) {
    switch (action.kind) {
        case ChildAction::Kind::Open: {
            const int opened = ::open(action.path, action.flags);
            if (opened < 0) return false;
            if (opened == action.fd) return true;
            const bool moved = ::dup2(opened, action.fd) >= 0;
            ::close(opened);
            return moved;
        }
        case ChildAction::Kind::Dup2:
            // The same descriptor on both sides only loses its close-on-exec flag.
            if (action.from == action.fd) {
                const int flags = ::fcntl(action.fd, F_GETFD);
                return flags >= 0 && ::fcntl(action.fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
            }
            return ::dup2(action.from, action.fd) >= 0;
        case ChildAction::Kind::Chdir:
            return ::chdir(action.path) == 0;
    }
    return false;
}

// The child's side, from its start to the exec of the program.
[[noreturn, gnu::noinline]] void run_child(ChildPlan& plan) {
    // No handler of the caller's may run here, on memory the child shares with it: each goes
    // back to the default before the signals are let through again. A caller that ignores
    // SIGPIPE for itself must not pass that on either: a child writing into a closed pipe
    // should end the way it would from a shell. Other ignored signals stay ignored, as an
    // exec would leave them.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0) continue;
        if (signal != SIGPIPE && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
            continue;
        }
        struct sigaction by_default {};
        by_default.sa_handler = SIG_DFL;
        sigemptyset(&by_default.sa_mask);
        ::sigaction(signal, &by_default, nullptr);
    }
#if defined(__linux__)
    if (plan.tied) {
        // Killed with the caller, whichever way it ends. The signal follows the thread that
        // started the child, not the process; run_process waits for its child on that thread.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(plan, errno);
        // A caller that died before that has no death left to signal: the child was already
        // handed to another parent, and nobody waits for what it would do.
        if (::getppid() != plan.parent) ::_exit(127);
    }
#endif
    // A session of its own: the child leads its own process group, so that a kill at the
    // limit reaches whatever helpers it started, and has no controlling terminal, so that
    // nothing it starts (ssh asking about a host key or a passphrase) can wait on a question at
    // the caller's terminal that nobody will answer.
    if (::setsid() < 0) fail_child(plan, errno);
    for (std::size_t i = 0; i < plan.action_count; ++i) {
        if (!run_action(plan.actions[i])) fail_child(plan, errno);
    }
    ::sigprocmask(SIG_SETMASK, plan.mask, nullptr);
    // As execvp: a program found but not executable is reported only when no later directory
    // holds one; an error that says something else than "not here" ends the search.
    int error = ENOENT;
    bool denied = false;
    for (const char* const* program = plan.programs; *program != nullptr; ++program) {
        ::execve(*program, plan.argv, plan.envp);
        error = errno;
        if (error == EACCES) {
            denied = true;
            continue;
        }
        if (error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV ||
            error == ETIMEDOUT) {
            continue;
        }
        fail_child(plan, error);
    }
    fail_child(plan, denied ? EACCES : error);
}

// vfork, not fork: the child borrows this process's memory until its exec, so a start costs the
// same however large the caller is, while this thread waits (posix_spawn does the same inside
// the C library, but lets nothing of ours run in the child). Kept apart from everything else so
// that nothing but the plan lives across the two returns. The checks below object to any call
// after vfork but _exit and exec: run_child makes system calls only and ends in one of those.
[[gnu::noinline]] pid_t start_child(ChildPlan& plan) {
    // NOLINTNEXTLINE(bugprone-unsafe-functions,clang-analyzer-security.insecureAPI.vfork)
    const pid_t pid = ::vfork();
    if (pid == 0) run_child(plan);  // NOLINT(clang-analyzer-unix.Vfork)
    return pid;
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Whether a child dies with the thread that starts it.
enum class Tie {
    ToCaller,  // run_process: nothing it starts may outlive a caller that was killed
    None,      // spawn_detached: outliving the caller is the point
};

// The child's set-up between its start and the exec, recorded here and carried out by the child
// in this order. A step that fails in the child fails the start with the step's error, as a
// program that cannot be found does: an output left on the caller's own stream instead of the
// null device would let a silent command write to the caller's output.
class SpawnSetup {
  public:
    explicit SpawnSetup(Tie tie) : tie_(tie) {}

    void open(int fd, const char* path, int flags) {
        actions_.push_back({ChildAction::Kind::Open, fd, -1, path, flags});
    }
    void dup2(int from, int to) { actions_.push_back({ChildAction::Kind::Dup2, to, from}); }
    void chdir(const char* dir) { actions_.push_back({ChildAction::Kind::Chdir, -1, -1, dir, 0}); }

    // Starts `request.program` (searched as program_candidates says): 0 with `pid` set, or the
    // error that kept the child from running it.
    int spawn(pid_t& pid, const ProcessRequest& request, char* const argv[],
              char* const envp[]) const {
        const auto candidates = program_candidates(request.program);
        std::vector<const char*> programs;
        programs.reserve(candidates.size() + 1);
        for (const auto& candidate : candidates) programs.push_back(candidate.c_str());
        programs.push_back(nullptr);

        ChildPlan plan;
        plan.actions = actions_.data();
        plan.action_count = actions_.size();
        plan.programs = programs.data();
        plan.argv = argv;
        plan.envp = envp;
        plan.parent = ::getpid();
        plan.tied = tie_ == Tie::ToCaller;
        // Every signal waits until the child has reset the handlers it shares with us.
        sigset_t all;
        sigset_t caller_mask;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &caller_mask);
        plan.mask = &caller_mask;
        const pid_t started = start_child(plan);
        const int start_error = errno;
        ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
        if (started < 0) return start_error;
        if (plan.failure != 0) {
            reap(started);
            return plan.failure;
        }
        pid = started;
        return 0;
    }

  private:
    Tie tie_;
    std::vector<ChildAction> actions_;
};

std::vector<char*> make_argv(const ProcessRequest& request) {
    std::vector<char*> argv;
    argv.reserve(request.args.size() + 2);
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& arg : request.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// The child's environment: this process's environment as it is now, with the overrides applied
// in order. Empty when there are no overrides, so that `environ` itself is passed.
std::vector<std::string> make_env_entries(const ProcessRequest& request) {
    std::vector<std::string> entries;
    if (request.env.empty()) return entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    for (const auto& change : request.env) {
        const std::string& name = change.first;
        const std::optional<std::string>& value = change.second;
        std::erase_if(entries, [&name](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
                   entry[name.size()] == '=';
        });
        if (value) entries.push_back(name + "=" + *value);
    }
    return entries;
}

std::vector<char*> make_envp(std::vector<std::string>& entries) {
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    return envp;
}

// Writing into a pipe whose reader is gone raises SIGPIPE, which would end the whole caller.
// The signal is blocked on this thread while writing and a SIGPIPE we caused is consumed before
// the mask is restored, so the caller's own handling of the signal never notices.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&pipe_only_);
        sigaddset(&pipe_only_, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            sigset_t pending;
            sigemptyset(&pending);
            ::sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
#if defined(__APPLE__)
                int ignored = 0;
                ::sigwait(&pipe_only_, &ignored);
#else
                const timespec no_wait{0, 0};
                ::sigtimedwait(&pipe_only_, nullptr, &no_wait);
#endif
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t pipe_only_;
    sigset_t previous_;
    bool was_pending_ = false;
};

// Owns the started child until it has been reaped. On any early way out (an I/O error, an
// exception) the child's group is killed and reaped, so the runner leaves neither a running
// child nor a zombie behind.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    ~Child() {
        if (reaped_) return;
        kill_group();
        (void)wait();  // a child that cannot be waited for left nothing to reap
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // First asked to end, then made to. git removes its lock files when it is asked (SIGTERM),
    // also in the helpers it started: a push to a remote reached by path runs the remote's
    // receive-pack here, and a receive-pack killed outright leaves the branch's lock in the
    // remote, where it blocks every later push of that branch. What has not ended within the
    // grace, or keeps running after the child itself ended, is killed.
    void kill_group() {
        if (reaped_) return;
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);  // in case the child left the group itself
        const auto until = Clock::now() + TERM_GRACE;
        while (!has_ended() && Clock::now() < until) std::this_thread::sleep_for(TERM_STEP);
        if (has_ended()) {
            // Reaped first: from then on only the rest of the group still answers to its id,
            // and the kernel hands that id to no one while the group has members.
            (void)wait();
            while (::kill(-pid_, 0) == 0 && Clock::now() < until) {
                std::this_thread::sleep_for(TERM_STEP);
            }
            ::kill(-pid_, SIGKILL);
            return;
        }
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
    }

    // Whether the child has ended, without reaping it.
    bool has_ended() const {
        if (reaped_) return true;
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno != EINTR) return true;  // cannot be waited for: nothing left to wait on
        }
        return info.si_pid != 0;
    }

    // How the child ended; the first call reaps it, later ones answer the same.
    std::expected<int, std::error_code> wait() {
        if (reaped_) return status_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno == EINTR) continue;
            reaped_ = true;
            status_ = std::unexpected(errno_code());
            return status_;
        }
        reaped_ = true;
        status_ = status;
        return status_;
    }

    pid_t pid() const { return pid_; }

  private:
    // git's own clean-up on SIGTERM takes a few milliseconds; the grace bounds what an
    // interrupted or timed-out run adds for a child that ignores the request.
    static constexpr auto TERM_GRACE = std::chrono::milliseconds(200);
    static constexpr auto TERM_STEP = std::chrono::milliseconds(2);

    pid_t pid_;
    bool reaped_ = false;
    std::expected<int, std::error_code> status_ = 0;
};

// A descriptor that becomes readable when the child ends, so the wait for a child with a limit
// costs no polling latency. Not every kernel has one; the caller then checks in short steps.
Fd open_process_fd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return Fd(static_cast<int>(fd));
#else
    (void)pid;
#endif
    return Fd();
}

int poll_timeout_ms(std::optional<Clock::time_point> until) {
    const auto left = milliseconds_until(until);
    if (!left) return -1;
    return static_cast<int>(std::min<long long>(left->count(), 60LL * 60 * 1000));
}

// Reads what is available without blocking; closes `fd` at end of file.
std::expected<void, std::error_code> drain(Fd& fd, std::string& sink) {
    char buffer[PIPE_CHUNK];
    while (true) {
        const auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
            sink.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            fd.reset();
            return {};
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        return std::unexpected(errno_code());
    }
}

// Writes what the pipe takes without blocking. Any failure (above all EPIPE: the child stopped
// reading) ends the input early; the child then simply sees a shorter input.
void feed(Fd& fd, std::string_view bytes, std::size_t& written) {
    while (written < bytes.size()) {
        const auto put =
            ::write(fd.get(), bytes.data() + written, std::min(bytes.size() - written, PIPE_CHUNK));
        if (put > 0) {
            written += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        fd.reset();
        return;
    }
    fd.reset();
}

ProcessResult result_from_status(int status) {
    ProcessResult result;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.exit_code = 128 + WTERMSIG(status);
    }
    return result;
}

// The change of directory happens in the child, after the fork: a directory that cannot be
// entered makes the spawn fail, as a program that cannot be found does.
void start_in(SpawnSetup& setup, const ProcessRequest& request) {
    if (request.working_dir) {
        setup.chdir(request.working_dir->c_str());
    }
}

std::mutex detached_mutex;
std::vector<pid_t> detached_children;

// Children started detached are reaped whenever a later one is started, so a long-lived caller
// collects at most the zombies of the children that ended since its last detached start.
void reap_ended_detached_children() {
    std::erase_if(detached_children, [](pid_t pid) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        return done == pid || (done < 0 && errno == ECHILD);
    });
}

}  // namespace

// Everything of one started child. Members are destroyed last to first, so that a child left on
// an early way out is killed and reaped (`child`) before its pipes close.
struct RunningChild::State {
    State(pid_t pid, const ProcessRequest& request) : input(request.stdin_bytes), child(pid) {}

    Fd stdin_held;  // HeldOpen: closed only once the child has ended
    Fd writing;     // the input pipe while there is input left to write
    Fd out;
    Fd err;
    Fd process_fd;
    bool process_fd_tried = false;
    bool ended = false;
    std::string_view input;
    std::size_t written = 0;
    std::string out_text;
    std::string err_text;
    Child child;
    // Set up when there is input to write; kept to the end of the run, which stays on the
    // thread that started it (the mask is that thread's).
    std::optional<SigpipeBlock> sigpipe_block;
};

RunningChild::RunningChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunningChild::~RunningChild() = default;
RunningChild::RunningChild(RunningChild&& other) noexcept = default;
RunningChild& RunningChild::operator=(RunningChild&& other) noexcept = default;

std::expected<RunningChild, ProcessError> RunningChild::start(const ProcessRequest& request) {
    SpawnSetup setup(Tie::ToCaller);
    start_in(setup, request);

    Fd stdin_ours;
    Fd stdin_theirs;
    if (request.stdin_mode == StdinMode::Null) {
        setup.open(0, "/dev/null", O_RDONLY);
    } else {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(spawn_error(pipe.error()));
        stdin_ours = std::move(pipe->write);
        stdin_theirs = std::move(pipe->read);
        setup.dup2(stdin_theirs.get(), 0);
    }

    Fd out_ours;
    Fd out_theirs;
    Fd err_ours;
    Fd err_theirs;
    const auto connect_output = [&](OutputMode mode, int target, Fd& ours,
                                    Fd& theirs) -> std::expected<void, std::error_code> {
        if (mode == OutputMode::Null) {
            setup.open(target, "/dev/null", O_WRONLY);
            return {};
        }
        if (mode == OutputMode::File) {
            if (target != 1)
                return std::unexpected(std::make_error_code(std::errc::invalid_argument));
            theirs = Fd(
                ::open(request.stdout_file.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
            if (!theirs.open()) return std::unexpected(errno_code());
            setup.dup2(theirs.get(), target);
            return {};
        }
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        ours = std::move(pipe->read);
        theirs = std::move(pipe->write);
        setup.dup2(theirs.get(), target);
        return set_nonblocking(ours);
    };
    if (auto done = connect_output(request.stdout_mode, 1, out_ours, out_theirs); !done) {
        return std::unexpected(spawn_error(done.error()));
    }
    if (auto done = connect_output(request.stderr_mode, 2, err_ours, err_theirs); !done) {
        return std::unexpected(spawn_error(done.error()));
    }

    auto argv = make_argv(request);
    auto env_entries = make_env_entries(request);
    auto envp = make_envp(env_entries);
    char** child_env = request.env.empty() ? environ : envp.data();

    pid_t pid = -1;
    // The PATH of this process as it is at this moment, which is what a caller that just
    // changed PATH expects.
    const int spawn_status = setup.spawn(pid, request, argv.data(), child_env);
    if (spawn_status != 0) return std::unexpected(spawn_error(errno_code(spawn_status)));
    auto state = std::make_unique<State>(pid, request);
    stdin_theirs.reset();
    out_theirs.reset();
    err_theirs.reset();
    state->out = std::move(out_ours);
    state->err = std::move(err_ours);

    if (request.stdin_mode == StdinMode::Bytes && !request.stdin_bytes.empty()) {
        state->writing = std::move(stdin_ours);
        state->sigpipe_block.emplace();
        if (auto done = set_nonblocking(state->writing); !done) {
            return std::unexpected(io_error(done.error()));
        }
    } else if (request.stdin_mode == StdinMode::HeldOpen) {
        state->stdin_held = std::move(stdin_ours);
    }
    // Bytes without any: `stdin_ours` closes here, the child sees the end of its input at once.
    return RunningChild(std::move(state));
}

bool RunningChild::writing_input() const {
    return state_->writing.open();
}

bool RunningChild::streams_open() const {
    return state_->writing.open() || state_->out.open() || state_->err.open();
}

bool RunningChild::has_ended() {
    if (!state_->ended) state_->ended = state_->child.has_ended();
    return state_->ended;
}

std::expected<void, ProcessError> RunningChild::pump(std::optional<Clock::time_point> until) {
    State& s = *state_;
    const bool streams = streams_open();
    if (!streams && !s.process_fd_tried) {
        s.process_fd = open_process_fd(s.child.pid());
        s.process_fd_tried = true;
    }

    pollfd fds[5];
    nfds_t count = 0;
    const auto add = [&](const Fd& fd, short events) {
        if (fd.open()) fds[count++] = pollfd{fd.get(), events, 0};
    };
    add(s.writing, POLLOUT);
    add(s.out, POLLIN);
    add(s.err, POLLIN);
    if (!streams) add(s.process_fd, POLLIN);
    // Readable from the first interruption on; never read here, so that it wakes every wait.
    if (const auto wake = interrupt_wake_handle(); wake != NO_INTERRUPT_WAKE) {
        fds[count++] = pollfd{static_cast<int>(wake), POLLIN, 0};
    }

    int timeout = poll_timeout_ms(until);
    if (!streams && !s.process_fd.open()) {
        const auto step = static_cast<int>(EXIT_CHECK_STEP.count());
        timeout = timeout < 0 ? step : std::min(timeout, step);
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
        if (errno == EINTR) return {};
        return std::unexpected(io_error(errno_code()));
    }
    for (nfds_t i = 0; i < count && ready > 0; ++i) {
        if (fds[i].revents == 0) continue;
        if (fds[i].fd == s.writing.get()) {
            feed(s.writing, s.input, s.written);
        } else if (fds[i].fd == s.out.get()) {
            if (auto done = drain(s.out, s.out_text); !done) {
                return std::unexpected(io_error(done.error()));
            }
        } else if (fds[i].fd == s.err.get()) {
            if (auto done = drain(s.err, s.err_text); !done) {
                return std::unexpected(io_error(done.error()));
            }
        } else if (fds[i].fd == s.process_fd.get()) {
            s.ended = true;
        }
    }
    return {};
}

void RunningChild::kill_tree() {
    state_->child.kill_group();
}

std::expected<ProcessResult, ProcessError> RunningChild::finish() {
    State& s = *state_;
    s.out.reset();
    s.err.reset();
    s.writing.reset();
    auto status = s.child.wait();
    // Held open until the child has ended, so that it never sees end of input.
    s.stdin_held.reset();
    if (!status) return std::unexpected(io_error(status.error()));
    ProcessResult result = result_from_status(*status);
    result.out = std::move(s.out_text);
    result.err = std::move(s.err_text);
    return result;
}

std::expected<void, ProcessError> spawn_detached(const ProcessRequest& request) {
    if (auto refused = refuse_to_start(request)) return std::unexpected(*refused);
    SpawnSetup setup(Tie::None);
    start_in(setup, request);
    setup.open(0, "/dev/null", O_RDONLY);
    setup.open(1, "/dev/null", O_WRONLY);
    setup.open(2, "/dev/null", O_WRONLY);

    auto argv = make_argv(request);
    auto env_entries = make_env_entries(request);
    auto envp = make_envp(env_entries);
    char** child_env = request.env.empty() ? environ : envp.data();

    std::lock_guard lock(detached_mutex);
    reap_ended_detached_children();
    pid_t pid = -1;
    const int spawn_status = setup.spawn(pid, request, argv.data(), child_env);
    if (spawn_status != 0) return std::unexpected(spawn_error(errno_code(spawn_status)));
    detached_children.push_back(pid);
    return {};
}

bool program_found(const std::string& program) {
    for (const auto& candidate : program_candidates(program)) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace vell::platform
