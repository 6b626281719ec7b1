#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <utility>

#include "platform/process.hpp"

extern char** environ;

namespace vell::platform {

namespace {

using Clock = std::chrono::steady_clock;

// After a kill, output already on its way is still collected for this long; then the runner
// stops waiting, because a grandchild outside the group may hold the pipes for ever.
constexpr auto KILL_GRACE = std::chrono::milliseconds(150);
// Where no process descriptor exists, how often a child with a limit is checked once its pipes
// have closed.
constexpr auto EXIT_CHECK_STEP = std::chrono::milliseconds(2);
constexpr std::size_t CHUNK = std::size_t{64} * 1024;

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

// A limit too large to add to the clock means no limit at all.
std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::nanoseconds> limit) {
    if (!limit) return std::nullopt;
    const auto now = Clock::now();
    if (*limit >= Clock::time_point::max() - now) return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(*limit);
}

std::expected<void, std::error_code> set_nonblocking(const Fd& fd) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(errno_code());
    }
    return {};
}

// The start's file actions and attributes. Every set-up call is checked: an action that was not
// recorded would leave the child holding the caller's own stream in its place (a silent command
// could then write to the caller's output), so the first failure fails the start.
class SpawnSetup {
  public:
    SpawnSetup() {
        actions_ready_ = note(::posix_spawn_file_actions_init(&actions_));
        attr_ready_ = note(::posix_spawnattr_init(&attr_));
    }
    ~SpawnSetup() {
        if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
        if (attr_ready_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void open(int fd, const char* path, int flags) {
        if (actions_ready_) note(::posix_spawn_file_actions_addopen(&actions_, fd, path, flags, 0));
    }
    void dup2(int from, int to) {
        if (actions_ready_) note(::posix_spawn_file_actions_adddup2(&actions_, from, to));
    }
    void chdir(const char* dir) {
        if (actions_ready_) note(::posix_spawn_file_actions_addchdir_np(&actions_, dir));
    }
    void set_flags(short flags) {
        if (attr_ready_) note(::posix_spawnattr_setflags(&attr_, flags));
    }
    void set_sigdefault(const sigset_t& signals) {
        if (attr_ready_) note(::posix_spawnattr_setsigdefault(&attr_, &signals));
    }
    void set_pgroup(pid_t group) {
        if (attr_ready_) note(::posix_spawnattr_setpgroup(&attr_, group));
    }

    // The first set-up call that failed, if any.
    std::optional<std::error_code> failure() const {
        if (failure_ == 0) return std::nullopt;
        return errno_code(failure_);
    }

    // posix_spawnp on the recorded set-up; the caller checks failure() first.
    int spawn(pid_t& pid, const ProcessRequest& request, char* const argv[],
              char* const envp[]) const {
        return ::posix_spawnp(&pid, request.program.c_str(), &actions_, &attr_, argv, envp);
    }

  private:
    bool note(int status) {
        if (status != 0 && failure_ == 0) failure_ = status;
        return status == 0;
    }

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attr_{};
    bool actions_ready_ = false;
    bool attr_ready_ = false;
    int failure_ = 0;
};

// A caller that ignores SIGPIPE for itself must not pass that on: a child writing into a closed
// pipe should end the way it would from a shell.
void reset_sigpipe(SpawnSetup& setup, short& flags) {
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    setup.set_sigdefault(defaults);
    flags = static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF);
}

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

    // The child is its own group leader and not reaped before this is called for the last
    // time, so its id cannot have been reused for another group.
    void kill_group() const {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);  // in case the child left the group itself
    }

    // Whether the child has ended, without reaping it.
    bool has_ended() const {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno != EINTR) return true;  // cannot be waited for: nothing left to wait on
        }
        return info.si_pid != 0;
    }

    std::expected<int, std::error_code> wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno == EINTR) continue;
            reaped_ = true;
            return std::unexpected(errno_code());
        }
        reaped_ = true;
        return status;
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
    bool reaped_ = false;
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

int poll_timeout_ms(Clock::time_point now, std::optional<Clock::time_point> until) {
    if (!until) return -1;
    if (*until <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
    return static_cast<int>(std::min<long long>(left, 60LL * 60 * 1000));
}

// Reads what is available without blocking; closes `fd` at end of file.
std::expected<void, std::error_code> drain(Fd& fd, std::string& sink) {
    char buffer[CHUNK];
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
            ::write(fd.get(), bytes.data() + written, std::min(bytes.size() - written, CHUNK));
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

// Where the C library cannot start a session, a process group of its own still serves the kill.
short own_session_flags([[maybe_unused]] SpawnSetup& setup) {
#if defined(POSIX_SPAWN_SETSID)
    return POSIX_SPAWN_SETSID;
#else
    setup.set_pgroup(0);
    return POSIX_SPAWN_SETPGROUP;
#endif
}

// The change of directory happens in the child, after the fork: a directory that cannot be
// entered makes the spawn fail, as a program that cannot be found does.
void start_in(SpawnSetup& setup, const ProcessRequest& request) {
    if (request.working_dir) {
        setup.chdir(request.working_dir->c_str());
    }
}

ProcessError io_error(std::error_code code) {
    return ProcessError{ProcessErrorKind::Io, code};
}

// Until the child runs, any failure (no descriptors left for its pipes, say) means it could not
// be started; Io is kept for failures while waiting for a child that did start.
ProcessError spawn_error(std::error_code code) {
    return ProcessError{ProcessErrorKind::SpawnFailed, code};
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

std::expected<ProcessResult, ProcessError> run_process(const ProcessRequest& request) {
    if (auto refused = refuse_unpassable(request)) return std::unexpected(*refused);
    SpawnSetup setup;
    // A session of its own: the child leads its own process group, so that a kill at the limit
    // reaches whatever helpers it started, and has no controlling terminal, so that nothing it
    // starts (ssh asking about a host key or a passphrase) can wait on a question at the
    // caller's terminal that nobody will answer.
    short flags = own_session_flags(setup);
    reset_sigpipe(setup, flags);
    setup.set_flags(flags);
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

    if (auto failed = setup.failure()) return std::unexpected(spawn_error(*failed));
    pid_t pid = -1;
    // posix_spawnp searches the PATH of this process as it is at this moment, which is what a
    // caller that just changed PATH expects.
    const int spawn_status = setup.spawn(pid, request, argv.data(), child_env);
    if (spawn_status != 0) return std::unexpected(spawn_error(errno_code(spawn_status)));
    Child child(pid);
    stdin_theirs.reset();
    out_theirs.reset();
    err_theirs.reset();

    // The input pipe while there is input left to write; HeldOpen keeps `stdin_ours` instead.
    Fd writing;
    std::size_t written = 0;
    std::optional<SigpipeBlock> sigpipe_block;
    if (request.stdin_mode == StdinMode::Bytes && !request.stdin_bytes.empty()) {
        // Leaves `stdin_ours` empty, so that closing it after the wait below is a no-op.
        writing = std::exchange(stdin_ours, Fd());
        sigpipe_block.emplace();
        if (auto done = set_nonblocking(writing); !done) {
            return std::unexpected(io_error(done.error()));
        }
    } else if (request.stdin_mode == StdinMode::Bytes) {
        stdin_ours.reset();  // no input: end of file at once
    }

    ProcessResult result;
    std::optional<Clock::time_point> deadline = deadline_after(request.limit);
    bool input_done = !writing.open();
    std::optional<Clock::time_point> give_up;  // end of the grace after a kill
    bool ended = false;
    Fd process_fd;
    bool process_fd_tried = false;

    while (true) {
        const bool streams_open = writing.open() || out_ours.open() || err_ours.open();
        if (!input_done && !writing.open()) {
            input_done = true;
            deadline = deadline_after(request.limit);
        }
        if (!streams_open && ended) break;
        auto now = Clock::now();
        if (deadline && !result.timed_out && now >= *deadline) {
            if (!streams_open && child.has_ended()) break;  // finished just in time
            child.kill_group();
            result.timed_out = true;
            give_up = now + KILL_GRACE;
        }
        if (give_up && now >= *give_up) break;
        if (!streams_open) {
            // Only the child itself is left to wait for.
            if (!deadline) break;  // no limit: the blocking wait below costs nothing
            if (child.has_ended()) break;
            if (!process_fd_tried) {
                process_fd = open_process_fd(child.pid());
                process_fd_tried = true;
            }
        }

        pollfd fds[4];
        nfds_t count = 0;
        const auto add = [&](const Fd& fd, short events) {
            if (fd.open()) fds[count++] = pollfd{fd.get(), events, 0};
        };
        add(writing, POLLOUT);
        add(out_ours, POLLIN);
        add(err_ours, POLLIN);
        if (!streams_open) add(process_fd, POLLIN);

        int timeout = poll_timeout_ms(now, give_up ? give_up : deadline);
        if (!streams_open && !process_fd.open()) {
            const auto step = static_cast<int>(EXIT_CHECK_STEP.count());
            timeout = timeout < 0 ? step : std::min(timeout, step);
        }
        const int ready = ::poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(errno_code()));
        }
        if (ready == 0) continue;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == writing.get()) {
                feed(writing, request.stdin_bytes, written);
            } else if (fds[i].fd == out_ours.get()) {
                if (auto done = drain(out_ours, result.out); !done) {
                    return std::unexpected(io_error(done.error()));
                }
            } else if (fds[i].fd == err_ours.get()) {
                if (auto done = drain(err_ours, result.err); !done) {
                    return std::unexpected(io_error(done.error()));
                }
            } else if (fds[i].fd == process_fd.get()) {
                ended = true;
            }
        }
    }

    out_ours.reset();
    err_ours.reset();
    writing.reset();
    auto status = child.wait();
    // Held open until the child has ended, so that it never sees end of input.
    stdin_ours.reset();
    if (!status) return std::unexpected(io_error(status.error()));
    auto finished = result_from_status(*status);
    result.exit_code = finished.exit_code;
    result.signal = finished.signal;
    return result;
}

std::expected<void, ProcessError> spawn_detached(const ProcessRequest& request) {
    if (auto refused = refuse_unpassable(request)) return std::unexpected(*refused);
    SpawnSetup setup;
    short flags = own_session_flags(setup);
    reset_sigpipe(setup, flags);
    setup.set_flags(flags);
    start_in(setup, request);
    setup.open(0, "/dev/null", O_RDONLY);
    setup.open(1, "/dev/null", O_WRONLY);
    setup.open(2, "/dev/null", O_WRONLY);

    auto argv = make_argv(request);
    auto env_entries = make_env_entries(request);
    auto envp = make_envp(env_entries);
    char** child_env = request.env.empty() ? environ : envp.data();

    if (auto failed = setup.failure()) return std::unexpected(spawn_error(*failed));
    std::lock_guard lock(detached_mutex);
    reap_ended_detached_children();
    pid_t pid = -1;
    const int spawn_status = setup.spawn(pid, request, argv.data(), child_env);
    if (spawn_status != 0) return std::unexpected(spawn_error(errno_code(spawn_status)));
    detached_children.push_back(pid);
    return {};
}

}  // namespace vell::platform
