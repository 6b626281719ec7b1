// TEST INFRASTRUCTURE, NOT PART OF THE PRODUCT. Built only for the Windows test run under Wine and
// never installed or shipped.
//
// On Windows the tests start "git" the way the product does: a git.exe found on PATH, created
// with CreateProcessW and pipes. Under Wine there is no Windows git, and a Windows program that
// starts the Linux /usr/bin/git gets no process handle, no pipes and no exit code back. This
// program stands in for the git.exe a Windows user has: it is a Winelib program, so it is a
// Windows process to its parent and a Linux process to the kernel. It runs /usr/bin/git as a
// Linux child and relays between the two worlds:
//  - its Windows standard input, output and error to and from the child's pipes, until the
//    child's output ends;
//  - the child's exit status as its own exit code (128 + the signal for a child killed by one);
//  - arguments and environment values that are Windows paths (a drive letter, or backslashes)
//    to the Linux paths Wine maps them to, as a Windows git would read them; the current
//    directory likewise; HOME falls back to USERPROFILE as it does for a Windows git;
//  - its lifetime: git and everything git started (the shell of an alias, ssh) are killed when
//    the relay dies, as a Windows job would end them (a runner that terminates git.exe at its
//    limit stops git's work), and the relay kills them and ends when the Windows process that
//    started it is gone, so nothing outlives a test that was stopped;
//  - with VELL_RELAY_LAUNCHER set, the shape of Git for Windows' git.exe, which is a launcher:
//    it starts the relay again as a Windows child of its own and waits for it. That child
//    outlives the launcher, so a runner that kills the launcher alone leaves git working; only
//    ending everything the launcher started stops it;
//  - a line of git's standard output that is one absolute Linux path, as the Windows path it
//    maps to (everything else passes unchanged).
// Paths git writes into files (the "gitdir:" line of a worktree's .git file, say) stay Linux
// paths; a Windows program reads them as paths on its current drive, which is right on Z:, the
// drive that maps the Linux root.

// The other Windows headers build on windows.h, which must come first.
// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <winternl.h>
// clang-format on

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr const char* GIT = "/usr/bin/git";
constexpr DWORD CHUNK = 64 * 1024;

// Winelib compiles with a 16-bit wchar_t while the C and C++ libraries of Linux expect 32 bits:
// Windows text is held as UTF-16 code units and never handed to a wide function of libc.
using Text = std::u16string;

const WCHAR* wide(const Text& text) {
    return reinterpret_cast<const WCHAR*>(text.c_str());
}

Text text_of(const WCHAR* wide_text) {
    return Text(reinterpret_cast<const char16_t*>(wide_text));
}

std::string utf8(const Text& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide(text), size, nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide(text), size, bytes.data(), length, nullptr, nullptr);
    return bytes;
}

bool starts_with_drive(const Text& text) {
    const auto letter = text.empty() ? u'\0' : text[0];
    return text.size() >= 3 &&
           ((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z')) &&
           text[1] == u':' && (text[2] == u'\\' || text[2] == u'/');
}

bool has_blank(const Text& text) {
    for (char16_t c : text) {
        if (c <= u' ' || c == 0x7f || c == 0x85 || c == 0xa0 || c == 0x2028 || c == 0x3000) {
            return true;
        }
    }
    return false;
}

// Wine names a drive's files through the drive's link in the prefix ("…/dosdevices/c:/users"):
// the link is resolved, because the colon would split a list of paths such as
// GIT_CEILING_DIRECTORIES, and git compares the directories it is in by their real names.
std::string without_drive_link(const std::string& path) {
    constexpr std::string_view LINKS = "/dosdevices/";
    const auto at = path.find(LINKS);
    if (at == std::string::npos) return path;
    const auto end = path.find('/', at + LINKS.size());
    const std::string link = path.substr(0, end);
    char* real = realpath(link.c_str(), nullptr);
    if (real == nullptr) return path;
    std::string resolved = real;
    free(real);
    if (resolved == "/") resolved.clear();
    return end == std::string::npos ? (resolved.empty() ? "/" : resolved)
                                    : resolved + path.substr(end);
}

// The Linux path Wine maps a Windows path with a drive letter to. Wine resolves the existing
// part (case-insensitively); a path several levels of which do not exist yet is mapped through
// its drive's root instead.
std::string unix_path(const Text& windows) {
    if (char* mapped = wine_get_unix_file_name(wide(windows))) {
        std::string path = mapped;
        HeapFree(GetProcessHeap(), 0, mapped);
        return without_drive_link(path);
    }
    const Text drive = windows.substr(0, 2) + u"\\";
    char* root = wine_get_unix_file_name(wide(drive));
    if (root == nullptr) return utf8(windows);
    std::string path = without_drive_link(root);
    HeapFree(GetProcessHeap(), 0, root);
    if (!path.empty() && path.back() == '/') path.pop_back();
    std::string rest = utf8(windows.substr(2));
    for (char& c : rest) {
        if (c == '\\') c = '/';
    }
    return path + rest;
}

// Windows paths become Linux paths; anything else reaches git unchanged. A relative path is
// recognised by its backslashes; text with white space in it (a message) is never a path here.
std::string unix_argument(const Text& arg) {
    if (starts_with_drive(arg)) return unix_path(arg);
    // An option's path after "=" ("--git-dir=C:/store/seed"), as Git for Windows reads it.
    if (arg.starts_with(u"--")) {
        const auto equals = arg.find(u'=');
        if (equals != Text::npos && starts_with_drive(arg.substr(equals + 1))) {
            return utf8(arg.substr(0, equals + 1)) + unix_path(arg.substr(equals + 1));
        }
    }
    if (arg.find(u'\\') != Text::npos && !has_blank(arg)) {
        std::string text = utf8(arg);
        for (char& c : text) {
            if (c == '\\') c = '/';
        }
        return text;
    }
    return utf8(arg);
}

bool same_name(const Text& a, const char16_t* b) {
    return CompareStringOrdinal(wide(a), -1, reinterpret_cast<const WCHAR*>(b), -1, TRUE) ==
           CSTR_EQUAL;
}

// git's environment is the Windows environment of this process, as a Windows git would see it,
// with path values translated; only PATH stays Wine's Linux one, so that git finds its helpers.
std::vector<std::string> child_environment() {
    std::vector<std::string> entries;
    Text home;
    Text profile;
    if (WCHAR* block = GetEnvironmentStringsW()) {
        for (const WCHAR* entry = block; *entry != 0; entry += lstrlenW(entry) + 1) {
            const Text text = text_of(entry);
            const auto equals = text.find(u'=', 1);
            if (text[0] == u'=' || equals == Text::npos) continue;
            const Text name = text.substr(0, equals);
            const Text value = text.substr(equals + 1);
            if (same_name(name, u"PATH")) continue;
            if (same_name(name, u"HOME")) {
                home = value;
                continue;
            }
            if (same_name(name, u"USERPROFILE")) profile = value;
            const bool path = starts_with_drive(value) && value.find(u';') == Text::npos;
            entries.push_back(utf8(name) + "=" + (path ? unix_path(value) : utf8(value)));
        }
        FreeEnvironmentStringsW(block);
    }
    if (home.empty()) home = profile;
    if (!home.empty()) entries.push_back("HOME=" + unix_argument(home));
    for (char** unix_entry = environ; *unix_entry != nullptr; ++unix_entry) {
        if (std::strncmp(*unix_entry, "PATH=", 5) == 0) entries.emplace_back(*unix_entry);
    }
    return entries;
}

std::string current_directory() {
    const DWORD needed = GetCurrentDirectoryW(0, nullptr);
    Text dir(needed, u'\0');
    const DWORD length = GetCurrentDirectoryW(needed, reinterpret_cast<WCHAR*>(dir.data()));
    dir.resize(length);
    return length == 0 ? std::string(".") : unix_path(dir);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// ---- Relaying -----------------------------------------------------------------------------

struct Relay {
    HANDLE windows;
    int fd;
};

// Wine checks that a buffer it reads into is memory it manages, which the C library's heap of a
// Winelib program is not.
char* windows_buffer() {
    return static_cast<char*>(
        VirtualAlloc(nullptr, CHUNK, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

// Windows standard input to the child. The end of our input, or a child that stopped reading,
// ends it; the child then sees the end of its input.
DWORD WINAPI relay_input(void* param) {
    const Relay relay = *static_cast<Relay*>(param);
    char* buffer = windows_buffer();
    DWORD got = 0;
    while (buffer != nullptr && relay.windows != nullptr && relay.windows != INVALID_HANDLE_VALUE &&
           ReadFile(relay.windows, buffer, CHUNK, &got, nullptr) && got > 0) {
        DWORD done = 0;
        while (done < got) {
            const ssize_t put = write(relay.fd, buffer + done, got - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                close(relay.fd);
                return 0;
            }
            done += static_cast<DWORD>(put);
        }
    }
    close(relay.fd);
    return 0;
}

// Lines of git's standard output that are one absolute Linux path come back as the Windows path
// Wine maps it to, the way a Windows git prints paths: a path the relay translated on the way
// in (a remote's location in the configuration, say) reads back as it was given. Longer lines
// are no path and pass as they are.
class PathLines {
  public:
    // The bytes to pass on for `chunk`; an unfinished line waits for its end.
    std::string take(const char* chunk, std::size_t size) {
        std::string out;
        for (std::size_t i = 0; i < size; ++i) {
            line_ += chunk[i];
            if (chunk[i] == '\n') {
                line_.pop_back();
                out += translated() + "\n";
                line_.clear();
                passing_ = false;
            } else if (line_.size() > LONGEST) {
                out += line_;
                line_.clear();
                passing_ = true;
            }
        }
        return out;
    }
    std::string rest() { return translated(); }

  private:
    static constexpr std::size_t LONGEST = 4096;

    std::string translated() const {
        if (passing_ || line_.empty() || line_[0] != '/') return line_;
        for (char c : line_) {
            if (static_cast<unsigned char>(c) < 0x20) return line_;
        }
        WCHAR* dos = wine_get_dos_file_name(line_.c_str());
        if (dos == nullptr) return line_;
        std::string path = utf8(text_of(dos));
        HeapFree(GetProcessHeap(), 0, dos);
        return path;
    }

    std::string line_;
    bool passing_ = false;  // inside a line too long to be a path
};

struct Output {
    HANDLE windows;
    int fd;
    bool paths;  // translate path lines (standard output)
};

bool write_all(HANDLE windows, const std::string& bytes) {
    DWORD done = 0;
    while (done < bytes.size()) {
        DWORD put = 0;
        if (!WriteFile(windows, bytes.data() + done, static_cast<DWORD>(bytes.size()) - done, &put,
                       nullptr)) {
            return false;
        }
        done += put;
    }
    return true;
}

// The child's output to a Windows standard stream, until every holder of the pipe closed it.
// When our reader is gone the pipe is closed, so the child meets a broken pipe as it would have.
DWORD WINAPI relay_output(void* param) {
    const Output relay = *static_cast<Output*>(param);
    std::vector<char> buffer(CHUNK);
    PathLines lines;
    bool open = true;
    while (open) {
        const ssize_t got = read(relay.fd, buffer.data(), CHUNK);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const auto size = static_cast<std::size_t>(got);
        open = write_all(relay.windows, relay.paths ? lines.take(buffer.data(), size)
                                                    : std::string(buffer.data(), size));
    }
    if (open && relay.paths) write_all(relay.windows, lines.rest());
    close(relay.fd);
    return 0;
}

// The relay's Linux child: it keeps git company and ends git's whole process group when the
// relay is gone.
pid_t keeper = -1;

// Ends the relay once the Windows process that started it is gone.
DWORD WINAPI watch_parent(void* param) {
    WaitForSingleObject(static_cast<HANDLE>(param), INFINITE);
    if (keeper > 0) kill(keeper, SIGTERM);
    ExitProcess(1);
}

void watch_parent_process() {
    PROCESS_BASIC_INFORMATION info{};
    if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof info,
                                  nullptr) != 0) {
        return;
    }
    const auto parent_id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(info.Reserved3));
    HANDLE parent = OpenProcess(SYNCHRONIZE, FALSE, parent_id);
    // Started from Linux, there is no Windows parent to outlive.
    if (parent == nullptr) return;
    CloseHandle(CreateThread(nullptr, 0, watch_parent, parent, 0, nullptr));
}

[[noreturn]] void fail(const std::string& what) {
    const std::string text = "git relay: " + what + ": " + std::strerror(errno) + "\n";
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &put,
              nullptr);
    ExitProcess(127);
}

// ---- The launcher's shape ------------------------------------------------------------------

constexpr char16_t LAUNCHER[] = u"VELL_RELAY_LAUNCHER";
constexpr char16_t LAUNCHED[] = u"VELL_RELAY_LAUNCHED";

const WCHAR* wide(const char16_t* text) {
    return reinterpret_cast<const WCHAR*>(text);
}

bool has_variable(const char16_t* name) {
    return GetEnvironmentVariableW(wide(name), nullptr, 0) > 0;
}

// Starts this program again as a Windows child with the same arguments and standard handles, and
// ends with its exit code, as Git for Windows' launcher does. The child does the relaying and
// does not watch for its parent: killing the launcher alone leaves it, and git, running.
[[noreturn]] void launch_relay() {
    SetEnvironmentVariableW(wide(LAUNCHER), nullptr);
    SetEnvironmentVariableW(wide(LAUNCHED), wide(u"1"));
    WCHAR self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) fail("GetModuleFileName");
    Text command = text_of(GetCommandLineW());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    HANDLE* handles[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
    const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        *handles[i] = GetStdHandle(ids[i]);
        SetHandleInformation(*handles[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, reinterpret_cast<WCHAR*>(command.data()), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, &info)) {
        fail("CreateProcess");
    }
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 127;
    GetExitCodeProcess(info.hProcess, &code);
    ExitProcess(code);
}

// ---- The keeper: git's process group ends with the relay -------------------------------------

volatile sig_atomic_t git_group = 0;

void end_git_group(int) {
    if (git_group > 0) kill(-git_group, SIGKILL);
    _exit(128 + SIGKILL);
}

void set_action(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigaction(signal_number, &action, nullptr);
}

// Runs in the relay's forked child, so only async-signal-safe calls: the relay is a threaded
// process. Starts git in a process group of its own, waits for it and ends as git ended. The
// relay's death (SIGTERM through the parent-death signal) kills the whole group: a Windows job
// ends everything git started, where a kill of git alone would leave an alias's shell running.
[[noreturn]] void keep_git(pid_t relay, char* const argv[], char* const envp[], const int in[2],
                           const int out[2], const int err[2], const char* dir) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
    set_action(SIGTERM, end_git_group);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != relay) _exit(127);
    const pid_t git = fork();
    if (git < 0) _exit(127);
    if (git == 0) {
        set_action(SIGTERM, SIG_DFL);
        set_action(SIGPIPE, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, &term, nullptr);
        setpgid(0, 0);
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(127);
        close_range(3, ~0U, 0);
        if (chdir(dir) != 0) _exit(127);
        execve(argv[0], argv, envp);
        _exit(127);
    }
    setpgid(git, git);
    git_group = git;
    // Every copy of the pipes but git's is closed, so that their ends are seen when git ends.
    close_range(0, ~0U, 0);
    sigprocmask(SIG_UNBLOCK, &term, nullptr);
    int status = 0;
    while (waitpid(git, &status, 0) < 0) {
        if (errno != EINTR) _exit(127);
    }
    if (WIFSIGNALED(status)) {
        set_action(WTERMSIG(status), SIG_DFL);
        kill(getpid(), WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
}

}  // namespace

int main() {
    if (has_variable(LAUNCHER)) launch_relay();
    const bool launched = has_variable(LAUNCHED);
    SetEnvironmentVariableW(wide(LAUNCHED), nullptr);

    // A child that stops reading its input must not take the relay down with it.
    signal(SIGPIPE, SIG_IGN);

    int count = 0;
    WCHAR** given = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args{GIT};
    for (int i = 1; i < count; ++i) args.push_back(unix_argument(text_of(given[i])));
    LocalFree(given);
    std::vector<std::string> env = child_environment();
    const std::string dir = current_directory();
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);

    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    const pid_t self = getpid();
    keeper = fork();
    if (keeper < 0) fail("fork");
    if (keeper == 0) keep_git(self, argv.data(), envp.data(), in, out, err, dir.c_str());
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!launched) watch_parent_process();

    Relay input{GetStdHandle(STD_INPUT_HANDLE), in[1]};
    Output output{GetStdHandle(STD_OUTPUT_HANDLE), out[0], true};
    Output error{GetStdHandle(STD_ERROR_HANDLE), err[0], false};
    CloseHandle(CreateThread(nullptr, 0, relay_input, &input, 0, nullptr));
    HANDLE readers[] = {CreateThread(nullptr, 0, relay_output, &output, 0, nullptr),
                        CreateThread(nullptr, 0, relay_output, &error, 0, nullptr)};

    int status = 0;
    while (waitpid(keeper, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    WaitForMultipleObjects(2, readers, TRUE, INFINITE);
    if (WIFSIGNALED(status)) ExitProcess(static_cast<UINT>(128 + WTERMSIG(status)));
    ExitProcess(static_cast<UINT>(WEXITSTATUS(status)));
}
