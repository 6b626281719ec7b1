#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/fatal_error.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt_wake.hpp"
#include "platform/process.hpp"
#include "platform/running_child.hpp"
#include "platform/win32_text.hpp"
#include "platform/windows_command_line.hpp"

namespace vell::platform {

namespace {

using namespace std::chrono_literals;
using win32::last_error;

// How long a stuck pipe thread is asked to give up before it is left behind on its own.
constexpr auto CANCEL_GIVE_UP = 1000ms;

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    bool valid() const { return handle_ != nullptr; }
    HANDLE get() const { return handle_; }
    void reset() {
        if (handle_ != nullptr) CloseHandle(handle_);
        handle_ = nullptr;
    }

  private:
    HANDLE handle_ = nullptr;
};

std::error_code win32_code(DWORD code) {
    return std::error_code(static_cast<int>(code), std::system_category());
}

// ---- Finding the program -----------------------------------------------------------------

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring current_path_variable() {
    std::wstring value(1024, L'\0');
    while (true) {
        const DWORD length =
            GetEnvironmentVariableW(L"PATH", value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return {};
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

// The search is done here rather than by CreateProcessW, which would look into the directory
// of this executable and the current directory first: only PATH, as it is now, counts.
std::expected<std::wstring, std::error_code> resolve_program(std::string_view program) {
    auto found = win32::find_program(win32::to_wide(program), current_path_variable(), is_file);
    if (!found) return std::unexpected(win32_code(ERROR_FILE_NOT_FOUND));
    return *found;
}

// ---- Command line and environment ---------------------------------------------------------

std::wstring command_line(const ProcessRequest& request) {
    std::vector<std::wstring> args;
    args.reserve(request.args.size());
    for (const auto& arg : request.args) args.push_back(win32::to_wide(arg));
    return win32::command_line(win32::to_wide(request.program), args);
}

// A leading '=' belongs to the name: the per-drive directories look like "=C:=C:\dir".
std::wstring_view entry_name(std::wstring_view entry) {
    const auto equals = entry.find(L'=', 1);
    return equals == std::wstring_view::npos ? entry : entry.substr(0, equals);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The current environment with the overrides applied, as the block CreateProcessW wants:
// sorted by name without regard to case, each entry NUL-terminated, one more NUL at the end.
// Nothing when there are no overrides: the child then inherits the environment as it is.
std::optional<std::wstring> environment_block(const ProcessRequest& request) {
    if (request.env.empty()) return std::nullopt;
    std::vector<std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
            entries.emplace_back(entry);
        }
        FreeEnvironmentStringsW(block);
    }
    for (const auto& [name, value] : request.env) {
        const std::wstring wide_name = win32::to_wide(name);
        std::erase_if(entries, [&wide_name](const std::wstring& entry) {
            return same_name(entry_name(entry), wide_name);
        });
        if (value) entries.push_back(wide_name + L"=" + win32::to_wide(*value));
    }
    std::stable_sort(
        entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
            const auto left = entry_name(a);
            const auto right = entry_name(b);
            return CompareStringOrdinal(left.data(), static_cast<int>(left.size()), right.data(),
                                        static_cast<int>(right.size()), TRUE) == CSTR_LESS_THAN;
        });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    if (entries.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// ---- Handles for the child ----------------------------------------------------------------

std::expected<Handle, std::error_code> open_null(bool for_writing) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null(CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            nullptr));
    if (!null.valid()) return std::unexpected(last_error());
    return null;
}

// An existing file, emptied, never a link's target (the reparse point itself would be opened,
// and a link is no regular file to write to: refused).
std::expected<Handle, std::error_code> open_output_file(const std::filesystem::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            &inherit, TRUNCATE_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) return std::unexpected(last_error());
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof(tag))) {
        return std::unexpected(last_error());
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    }
    return file;
}

struct PipeEnds {
    Handle ours;
    Handle theirs;
};

// Only the child's end is inheritable, and only by this child: the handle list of the start
// below keeps children started at the same time by other threads from inheriting it, which
// would hold the pipe open after our child ended.
std::expected<PipeEnds, std::error_code> make_pipe(bool child_reads) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return std::unexpected(last_error());
    PipeEnds ends;
    ends.ours = Handle(child_reads ? write_end : read_end);
    ends.theirs = Handle(child_reads ? read_end : write_end);
    if (!SetHandleInformation(ends.theirs.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        return std::unexpected(last_error());
    }
    return ends;
}

class AttributeList {
  public:
    // `handles` must stay alive until the process has been created.
    std::expected<void, std::error_code> init(std::vector<HANDLE>& handles) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            return std::unexpected(last_error());
        }
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return std::unexpected(last_error());
        }
        return {};
    }
    ~AttributeList() {
        if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

struct Started {
    Handle process;
    DWORD id = 0;
    // Every process the child starts belongs to this job too (git behind Git for Windows'
    // launcher, ssh, the https helper): ending the job ends them all, and closing the last handle
    // to it ends whatever is still running. Invalid for a detached child, or where the system
    // would not put the child in a job of its own.
    Handle job;
};

// A job that kills every process in it when its last handle is closed.
Handle kill_on_close_job() {
    Handle job(CreateJobObjectW(nullptr, nullptr));
    if (!job.valid()) return job;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // A child may still start a detached process of its own that outlives it (vell's background
    // sync does): breaking away is allowed to what asks for it.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        return Handle();
    }
    return job;
}

std::expected<Started, ProcessError> start_child(const ProcessRequest& request, HANDLE in,
                                                 HANDLE out, HANDLE err, DWORD flags, bool in_job) {
    auto program = resolve_program(request.program);
    if (!program) return std::unexpected(spawn_error(program.error()));
    std::wstring line = command_line(request);
    auto environment = environment_block(request);

    std::vector<HANDLE> inherited = {in, out, err};
    AttributeList attributes;
    if (auto done = attributes.init(inherited); !done) {
        return std::unexpected(spawn_error(done.error()));
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = attributes.get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
    if (environment) flags |= CREATE_UNICODE_ENVIRONMENT;

    const std::optional<std::wstring> directory =
        request.working_dir ? std::optional(request.working_dir->wstring()) : std::nullopt;
    Handle job = in_job ? kill_on_close_job() : Handle();
    // Suspended until it is in the job, so that nothing it starts can escape it.
    if (job.valid()) flags |= CREATE_SUSPENDED;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                        environment ? environment->data() : nullptr,
                        directory ? directory->c_str() : nullptr, &startup.StartupInfo, &info)) {
        return std::unexpected(spawn_error(last_error()));
    }
    Handle thread(info.hThread);
    Started started{Handle(info.hProcess), info.dwProcessId, Handle()};
    if (job.valid()) {
        // A system that refuses the job (an old one, inside a job that forbids nesting) still
        // runs the child, ended by its id at the limit as before.
        if (AssignProcessToJobObject(job.get(), started.process.get())) {
            started.job = std::move(job);
        }
        if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
            const auto error = last_error();
            TerminateProcess(started.process.get(), 1);
            return std::unexpected(spawn_error(error));
        }
    }
    return started;
}

// ---- Pipe threads -------------------------------------------------------------------------

// Shared between the runner and one pipe thread. A thread that does not give up when asked is
// left behind with its own reference, so nothing it touches goes away under it.
struct PipeJob {
    Handle pipe;
    std::string input;            // for the writer
    std::mutex mutex;             // guards `output`: the runner may look while it still runs
    std::string output;           // for a reader
    std::atomic<DWORD> error{0};  // a reader's failure other than the end of the stream
    std::atomic<bool> stop{false};
};

DWORD WINAPI read_pipe(void* param) {
    const std::unique_ptr<std::shared_ptr<PipeJob>> holder(
        static_cast<std::shared_ptr<PipeJob>*>(param));
    PipeJob& job = **holder;
    std::vector<char> buffer(PIPE_CHUNK);
    while (!job.stop.load()) {
        DWORD got = 0;
        if (!ReadFile(job.pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                      nullptr)) {
            const DWORD error = GetLastError();
            if (error != ERROR_BROKEN_PIPE && error != ERROR_OPERATION_ABORTED) job.error = error;
            break;
        }
        std::lock_guard lock(job.mutex);
        job.output.append(buffer.data(), got);
    }
    job.pipe.reset();
    return 0;
}

// A failed write means the child stopped reading; it then simply sees a shorter input.
DWORD WINAPI write_pipe(void* param) {
    const std::unique_ptr<std::shared_ptr<PipeJob>> holder(
        static_cast<std::shared_ptr<PipeJob>*>(param));
    PipeJob& job = **holder;
    std::size_t written = 0;
    while (written < job.input.size() && !job.stop.load()) {
        const auto chunk = static_cast<DWORD>(std::min(job.input.size() - written, PIPE_CHUNK));
        DWORD put = 0;
        if (!WriteFile(job.pipe.get(), job.input.data() + written, chunk, &put, nullptr)) break;
        written += put;
    }
    job.pipe.reset();  // end of input for the child
    return 0;
}

struct PipeThread {
    Handle thread;
    std::shared_ptr<PipeJob> job;
    bool writes = false;  // the writer of the input, else a reader
    bool running = true;  // not yet seen to have ended
};

PipeThread start_pipe_thread(LPTHREAD_START_ROUTINE routine, std::shared_ptr<PipeJob> job) {
    auto* holder = new std::shared_ptr<PipeJob>(job);
    HANDLE thread = CreateThread(nullptr, 0, routine, holder, 0, nullptr);
    if (thread == nullptr) {
        const auto error = last_error();
        delete holder;
        throw FatalError("failed to spawn thread", error_text(error));
    }
    PipeThread started;
    started.thread = Handle(thread);
    started.job = std::move(job);
    return started;
}

bool is_signalled(HANDLE handle) {
    return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

DWORD wait_ms(std::optional<Clock::time_point> until) {
    const auto left = milliseconds_until(until);
    if (!left) return INFINITE;
    return static_cast<DWORD>(std::min<long long>(left->count(), INFINITE - 1));
}

// Asks every pipe thread to give up: a blocked ReadFile/WriteFile is cancelled, repeatedly,
// because a cancel that arrives between two calls is lost.
void stop_pipe_threads(std::vector<PipeThread>& threads) {
    for (auto& t : threads) t.job->stop = true;
    const auto give_up = Clock::now() + CANCEL_GIVE_UP;
    for (auto& t : threads) {
        while (WaitForSingleObject(t.thread.get(), 0) == WAIT_TIMEOUT && Clock::now() < give_up) {
            CancelSynchronousIo(t.thread.get());
            WaitForSingleObject(t.thread.get(), 10);
        }
    }
}

bool terminate_by_id(DWORD id) {
    Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, id));
    if (!process.valid()) return false;
    TerminateProcess(process.get(), 1);
    return true;
}

// The child and everything it started, with exit code 1; without a job, the child alone (by id,
// else through our own handle, which a child that has already ended ignores).
void terminate_all(const Started& started) {
    if (started.job.valid() && TerminateJobObject(started.job.get(), 1)) return;
    if (!terminate_by_id(started.id)) TerminateProcess(started.process.get(), 1);
}

}  // namespace

// Owns a started child until the run is complete. On any early way out (a wait that failed, no
// thread for a pipe) the child is terminated and the pipe threads are stopped, so that neither
// outlives the call.
struct RunningChild::State {
    explicit State(Started child) : started(std::move(child)) {}
    ~State() {
        if (complete) return;
        terminate_all(started);
        stop_pipe_threads(threads);
        WaitForSingleObject(started.process.get(), 1000);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Handle stdin_held;  // HeldOpen: closed only once the child has ended
    Started started;
    std::vector<PipeThread> threads;
    std::shared_ptr<PipeJob> out;
    std::shared_ptr<PipeJob> err;
    bool ended = false;
    bool killed = false;
    bool complete = false;
};

RunningChild::RunningChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
RunningChild::~RunningChild() = default;
RunningChild::RunningChild(RunningChild&& other) noexcept = default;
RunningChild& RunningChild::operator=(RunningChild&& other) noexcept = default;

std::expected<RunningChild, ProcessError> RunningChild::start(const ProcessRequest& request) {
    Handle stdin_ours;
    Handle stdin_theirs;
    if (request.stdin_mode == StdinMode::Null) {
        auto null = open_null(false);
        if (!null) return std::unexpected(spawn_error(null.error()));
        stdin_theirs = std::move(*null);
    } else {
        auto pipe = make_pipe(true);
        if (!pipe) return std::unexpected(spawn_error(pipe.error()));
        stdin_ours = std::move(pipe->ours);
        stdin_theirs = std::move(pipe->theirs);
    }
    Handle out_ours;
    Handle out_theirs;
    Handle err_ours;
    Handle err_theirs;
    for (auto [mode, ours, theirs] : {std::tuple{request.stdout_mode, &out_ours, &out_theirs},
                                      std::tuple{request.stderr_mode, &err_ours, &err_theirs}}) {
        if (mode == OutputMode::Null) {
            auto null = open_null(true);
            if (!null) return std::unexpected(spawn_error(null.error()));
            *theirs = std::move(*null);
        } else if (mode == OutputMode::File) {
            if (ours != &out_ours) {
                return std::unexpected(
                    spawn_error(std::make_error_code(std::errc::invalid_argument)));
            }
            auto file = open_output_file(request.stdout_file);
            if (!file) return std::unexpected(spawn_error(file.error()));
            *theirs = std::move(*file);
        } else {
            auto pipe = make_pipe(false);
            if (!pipe) return std::unexpected(spawn_error(pipe.error()));
            *ours = std::move(pipe->ours);
            *theirs = std::move(pipe->theirs);
        }
    }

    auto started = start_child(request, stdin_theirs.get(), out_theirs.get(), err_theirs.get(),
                               CREATE_NO_WINDOW, true);
    if (!started) return std::unexpected(started.error());
    // Our copies of the child's ends must go, or the readers would never see end of stream.
    stdin_theirs.reset();
    out_theirs.reset();
    err_theirs.reset();
    auto state = std::make_unique<State>(std::move(*started));

    const auto start_reader = [&state](Handle& pipe) {
        auto job = std::make_shared<PipeJob>();
        job->pipe = std::move(pipe);
        state->threads.push_back(start_pipe_thread(read_pipe, job));
        return job;
    };
    if (out_ours.valid()) state->out = start_reader(out_ours);
    if (err_ours.valid()) state->err = start_reader(err_ours);

    if (request.stdin_mode == StdinMode::Bytes && !request.stdin_bytes.empty()) {
        auto job = std::make_shared<PipeJob>();
        job->pipe = std::move(stdin_ours);
        job->input = request.stdin_bytes;
        state->threads.push_back(start_pipe_thread(write_pipe, job));
        state->threads.back().writes = true;
    } else if (request.stdin_mode == StdinMode::HeldOpen) {
        state->stdin_held = std::move(stdin_ours);
    }
    // Bytes without any: `stdin_ours` closes here, the child sees the end of its input at once.
    return RunningChild(std::move(state));
}

bool RunningChild::writing_input() const {
    return std::ranges::any_of(state_->threads,
                               [](const PipeThread& t) { return t.writes && t.running; });
}

bool RunningChild::streams_open() const {
    return std::ranges::any_of(state_->threads, [](const PipeThread& t) { return t.running; });
}

bool RunningChild::has_ended() {
    if (!state_->ended) state_->ended = is_signalled(state_->started.process.get());
    return state_->ended;
}

std::expected<void, ProcessError> RunningChild::pump(std::optional<Clock::time_point> until) {
    State& s = *state_;
    // The pipe threads move the bytes on their own; here we only wait for one of them, or the
    // child, to end. What has been seen to end is left out, or the wait would return at once.
    std::vector<HANDLE> handles;
    for (const auto& t : s.threads) {
        if (t.running) handles.push_back(t.thread.get());
    }
    if (!s.ended) handles.push_back(s.started.process.get());
    if (handles.empty()) return {};
    // Set from the first interruption on; never reset, so that it wakes every wait.
    if (const auto wake = interrupt_wake_handle(); wake != NO_INTERRUPT_WAKE) {
        handles.push_back(reinterpret_cast<HANDLE>(wake));
    }
    const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(),
                                                FALSE, wait_ms(until));
    if (waited == WAIT_FAILED) return std::unexpected(io_error(last_error()));
    for (auto& t : s.threads) {
        if (t.running && is_signalled(t.thread.get())) t.running = false;
    }
    (void)has_ended();
    return {};
}

void RunningChild::kill_tree() {
    state_->killed = true;
    terminate_all(state_->started);
}

std::expected<ProcessResult, ProcessError> RunningChild::finish() {
    State& s = *state_;
    // Pipes still open here are held by a grandchild that outlived a kill.
    if (streams_open()) stop_pipe_threads(s.threads);
    const HANDLE process = s.started.process.get();
    if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED) {
        return std::unexpected(io_error(last_error()));
    }
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(process, &exit_code)) return std::unexpected(io_error(last_error()));
    // Held open until the child has ended, so that it never sees end of input.
    s.stdin_held.reset();
    s.complete = true;

    ProcessResult result;
    for (const auto& [job, sink] : {std::pair{s.out, &result.out}, std::pair{s.err, &result.err}}) {
        if (!job) continue;
        std::lock_guard lock(job->mutex);
        *sink = job->output;
        // A reader cut off by the kill may fail in any way; only a failure of a run that was
        // not killed is one.
        const DWORD error = job->error.load();
        if (error != 0 && !s.killed) return std::unexpected(io_error(win32_code(error)));
    }
    result.exit_code = static_cast<int>(exit_code);
    return result;
}

std::expected<void, ProcessError> spawn_detached(const ProcessRequest& request) {
    if (auto refused = refuse_to_start(request)) return std::unexpected(*refused);
    auto in = open_null(false);
    if (!in) return std::unexpected(spawn_error(in.error()));
    auto out = open_null(true);
    if (!out) return std::unexpected(spawn_error(out.error()));
    auto err = open_null(true);
    if (!err) return std::unexpected(spawn_error(err.error()));
    // No job of ours: a detached child outlives this process by design. It also leaves the job
    // this process may be in (one of the runner's, which ends everything when it closes), where
    // that job allows it; where it does not, it starts inside it as before.
    constexpr DWORD detached = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW;
    auto started = start_child(request, in->get(), out->get(), err->get(),
                               detached | CREATE_BREAKAWAY_FROM_JOB, false);
    if (!started && started.error().code == win32_code(ERROR_ACCESS_DENIED)) {
        started = start_child(request, in->get(), out->get(), err->get(), detached, false);
    }
    if (!started) return std::unexpected(started.error());
    return {};
}

bool program_found(const std::string& program) {
    return resolve_program(program).has_value();
}

}  // namespace vell::platform
