#ifndef _WIN32

#include "remotes_servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "common/support/fake_git.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace vell::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A listening socket on 127.0.0.1:port, or -1.
int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto addr = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    return ntohs(addr.sin_port);
}

bool can_connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    auto addr = loopback(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

int millis_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// Reads what arrives before the deadline into `data`; false at end of stream or time.
bool read_more(int fd, std::string& data, Clock::time_point deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, millis_left(deadline)) <= 0) return false;
    char buffer[64 * 1024];
    const auto got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(got));
    return true;
}

void send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, millis_left(deadline)) <= 0) return;
        // A client that went away must not raise SIGPIPE in the test process.
        const auto put = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(const std::string& name) const {
        const auto found = headers.find(name);
        if (found == headers.end()) return std::nullopt;
        return found->second;
    }
};

// Decodes a chunked body from `data`, reading more as needed; false when it never completes.
bool read_chunked(int fd, std::string& data, std::string& body, Clock::time_point deadline) {
    std::size_t pos = 0;
    while (true) {
        std::size_t line_end;
        while ((line_end = data.find("\r\n", pos)) == std::string::npos) {
            if (!read_more(fd, data, deadline)) return false;
        }
        const auto size = std::stoul(data.substr(pos, line_end - pos), nullptr, 16);
        pos = line_end + 2;
        if (size == 0) return true;  // trailers, if any, are not needed
        while (data.size() < pos + size + 2) {
            if (!read_more(fd, data, deadline)) return false;
        }
        body.append(data, pos, size);
        pos += size + 2;
    }
}

std::optional<Request> read_request(int fd, Clock::time_point deadline) {
    std::string data;
    std::size_t header_end;
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > std::size_t{1024} * 1024 || !read_more(fd, data, deadline)) {
            return std::nullopt;
        }
    }
    Request request;
    std::size_t line_start = 0;
    bool first = true;
    while (line_start < header_end) {
        auto line_end = data.find("\r\n", line_start);
        const auto line = data.substr(line_start, line_end - line_start);
        line_start = line_end + 2;
        if (first) {
            first = false;
            const auto space = line.find(' ');
            const auto second = line.find(' ', space + 1);
            if (space == std::string::npos || second == std::string::npos) return std::nullopt;
            request.method = line.substr(0, space);
            request.target = line.substr(space + 1, second - space - 1);
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
    }
    data.erase(0, header_end + 4);

    if (const auto expect = request.header("expect"); expect && lower(*expect) == "100-continue") {
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", deadline);
    }
    if (auto encoding = request.header("transfer-encoding");
        encoding && lower(*encoding) == "chunked") {
        if (!read_chunked(fd, data, request.body, deadline)) return std::nullopt;
    } else if (auto length = request.header("content-length")) {
        const auto wanted = std::stoul(*length);
        while (data.size() < wanted) {
            if (!read_more(fd, data, deadline)) return std::nullopt;
        }
        request.body = data.substr(0, wanted);
    }
    return request;
}

// The CGI answer of "git http-backend" turned into an HTTP/1.1 response.
std::string http_from_cgi(const std::string& cgi) {
    auto split = cgi.find("\r\n\r\n");
    std::size_t skip = 4;
    const auto bare = cgi.find("\n\n");
    if (split == std::string::npos || (bare != std::string::npos && bare < split)) {
        split = bare;
        skip = 2;
    }
    if (split == std::string::npos) return "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    std::string status = "200 OK";
    std::string headers;
    std::size_t pos = 0;
    while (pos < split) {
        auto end = cgi.find('\n', pos);
        if (end == std::string::npos || end > split) end = split;
        const auto line = trim(std::string_view(cgi).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty()) continue;
        if (lower(line.substr(0, 7)) == "status:") {
            status = trim(line.substr(7));
        } else {
            headers += line + "\r\n";
        }
    }
    const auto body = cgi.substr(split + skip);
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

}  // namespace

int free_loopback_port() {
    const int fd = listen_on(0);
    if (fd < 0) return 0;
    const int port = port_of(fd);
    ::close(fd);
    return port;
}

// ---- git daemon ----

GitDaemon::GitDaemon(const std::filesystem::path& base, int port) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int candidate = port != 0 ? port : free_loopback_port();
        if (start(base, candidate)) {
            port_ = candidate;
            return;
        }
        // A fixed port may still be held by what served it a moment ago.
        if (port != 0) std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "git daemon did not start; see " << (base.parent_path() / "git-daemon.log");
}

std::string GitDaemon::url(const std::string& repo) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo;
}

bool GitDaemon::start(const std::filesystem::path& base, int port) {
    return process_.start({real_git_path(), "daemon", "--reuseaddr", "--listen=127.0.0.1",
                           "--port=" + std::to_string(port), "--base-path=" + base.string(),
                           "--export-all", "--enable=receive-pack", base.string()},
                          base.parent_path() / "git-daemon.log", port);
}

// ---- a server program of the test's own ----

ServerProcess::~ServerProcess() {
    stop();
}

bool ServerProcess::start(std::vector<std::string> command, const std::filesystem::path& log,
                          int port) {
    return start(std::move(command), log, [port] { return can_connect(port); });
}

bool ServerProcess::start(std::vector<std::string> command, const std::filesystem::path& log,
                          const std::function<bool()>& ready) {
    stop();
    // "timeout" bounds the server's life even if this process dies without stopping it.
    std::vector<std::string> args = {"timeout", std::to_string(SERVER_LIFETIME.count())};
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto log_text = log.string();

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, log_text.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                       0644);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A group of its own, so that stopping it reaches the server and the children it forked.
    ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int failed = ::posix_spawnp(&pid, "timeout", &actions, &attr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (failed != 0) return false;
    pid_ = pid;

    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // it could not listen (the port was taken)
            return false;
        }
        if (ready()) {
            // Still running a moment later: the answer came from this server, not another.
            std::this_thread::sleep_for(50ms);
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    stop();
    return false;
}

void ServerProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + 3s;
    int status = 0;
    while (Clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ::kill(-pid_, SIGKILL);  // a child it forked may still be there
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// ---- OpenSSH ----

namespace {

void run_or_fail(const std::vector<std::string>& command) {
    platform::ProcessRequest request;
    request.program = command.front();
    request.args.assign(command.begin() + 1, command.end());
    request.limit = 30s;
    auto ran = platform::run_process(request);
    if (!ran || !ran->succeeded()) {
        ADD_FAILURE() << command.front()
                      << " failed: " << (ran ? ran->err : std::string("not started"));
    }
}

std::string read_all(const std::filesystem::path& path) {
    auto bytes = platform::read_file(path);
    return bytes ? *bytes : std::string();
}

void write_all(const std::filesystem::path& path, const std::string& text) {
    auto written = platform::write_file(path, text);
    if (!written) ADD_FAILURE() << "cannot write " << path;
}

std::string sshd_program() {
    for (const char* candidate : {"/usr/sbin/sshd", "/usr/local/sbin/sshd"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace

namespace {

void keygen(const std::filesystem::path& dir, const std::string& name,
            const std::string& passphrase = "") {
    run_or_fail({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", name, "-f",
                 (dir / name).string()});
}

std::string current_account() {
    const auto* user = ::getpwuid(::getuid());
    return user ? user->pw_name : "";
}

// Starts sshd from `dir` (its host key "host_key" there) on a free loopback port, with the keys
// of `authorized_keys` and the `extra` lines of config; the port, or 0 when it did not start.
int start_sshd(ServerProcess& process, const std::filesystem::path& dir,
               const std::filesystem::path& authorized_keys, const std::string& extra) {
    const auto sshd = sshd_program();
    if (sshd.empty()) {
        ADD_FAILURE() << "no sshd: scripts/setup.sh --tests installs openssh-server";
        return 0;
    }
    // Privilege separation wants its empty directory when the server starts as root.
    if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int candidate = free_loopback_port();
        const auto config = dir / "sshd_config";
        write_all(config, "ListenAddress 127.0.0.1:" + std::to_string(candidate) + "\n" +
                              "HostKey " + (dir / "host_key").string() + "\n" +
                              "AuthorizedKeysFile " + authorized_keys.string() + "\n" +
                              "PidFile none\n"
                              // The keys live under the temporary directory, which is not the
                              // user's.
                              "StrictModes no\n"
                              "UsePAM no\n"
                              "PermitRootLogin prohibit-password\n"
                              "PasswordAuthentication no\n"
                              "KbdInteractiveAuthentication no\n" +
                              extra);
        if (process.start({sshd, "-D", "-e", "-f", config.string()}, dir / "sshd.log", candidate)) {
            return candidate;
        }
    }
    ADD_FAILURE() << "sshd did not start; see " << (dir / "sshd.log");
    return 0;
}

// An ssh command line for core.sshCommand that offers `key` alone and reads a known-hosts file
// of its own, holding `known_host_line` (nothing: the host is unknown).
std::string client_ssh_command(const std::filesystem::path& dir, const std::string& name,
                               const std::filesystem::path& key,
                               const std::string& known_host_line) {
    const auto known_hosts = dir / ("known_hosts-" + name);
    write_all(known_hosts, known_host_line);
    const auto config = dir / ("ssh_config-" + name);
    // ssh finds "~" through the password database, not HOME: everything it would read there is
    // named here instead, and no agent can offer another key.
    write_all(config,
              "Host *\n"
              "  IdentityFile " +
                  key.string() +
                  "\n"
                  "  IdentitiesOnly yes\n"
                  "  IdentityAgent none\n"
                  "  UserKnownHostsFile " +
                  known_hosts.string() +
                  "\n"
                  "  GlobalKnownHostsFile /dev/null\n"
                  "  ConnectTimeout 10\n");
    return "ssh -F '" + config.string() + "'";
}

}  // namespace

LoopbackSshServer::LoopbackSshServer(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    if (sshd_program().empty()) {
        ADD_FAILURE() << "no sshd: scripts/setup.sh --tests installs openssh-server";
        return;
    }
    keygen(dir_, "host_key");
    keygen(dir_, "client_key");
    keygen(dir_, "locked_client_key", "a passphrase nobody types");
    keygen(dir_, "unknown_client_key");
    write_all(dir_ / "authorized_keys",
              read_all(dir_ / "client_key.pub") + read_all(dir_ / "locked_client_key.pub"));
    user_ = current_account();
    port_ = start_sshd(process_, dir_, dir_ / "authorized_keys",
                       // The serving git reads none of the machine's config either.
                       "SetEnv GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null\n");
}

std::string LoopbackSshServer::url(const std::filesystem::path& repo) const {
    return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + repo.string();
}

std::string LoopbackSshServer::ssh_command(HostKey host_key, ClientKey client_key) const {
    const std::string key_name = client_key == ClientKey::Plain    ? "client_key"
                                 : client_key == ClientKey::Locked ? "locked_client_key"
                                                                   : "unknown_client_key";
    const auto name =
        std::string(host_key == HostKey::Known ? "known" : "unknown") + "-" + key_name;
    std::string host_line;
    if (host_key == HostKey::Known) {
        host_line = "[127.0.0.1]:" + std::to_string(port_) + " " + read_all(dir_ / "host_key.pub");
    }
    return client_ssh_command(dir_, name, dir_ / key_name, host_line);
}

// ---- gitolite ----

namespace {

// Runs one gitolite command in its HOME: its output, or nothing (the test failed).
std::optional<std::string> gitolite(const std::filesystem::path& home, const std::string& account,
                                    std::vector<std::string> args) {
    platform::ProcessRequest request;
    request.program = "gitolite";
    request.args = std::move(args);
    // gitolite finds everything of its own through HOME; USER only names it in its messages.
    request.env = {{"HOME", home.string()}, {"USER", account}};
    request.working_dir = home;
    request.limit = 60s;
    const auto ran = platform::run_process(request);
    if (!ran || !ran->succeeded()) {
        ADD_FAILURE() << "gitolite " << request.args.front()
                      << " failed: " << (ran ? ran->err : std::string("not started"));
        return std::nullopt;
    }
    return ran->out;
}

bool installed(const std::string& path) {
    return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string LoopbackGitolite::missing_programs() {
    std::string missing;
    if (!platform::program_found("gitolite")) missing += " gitolite (package gitolite3)";
    if (sshd_program().empty()) missing += " sshd (package openssh-server)";
    if (!platform::program_found("ssh-keygen")) missing += " ssh-keygen (package openssh-client)";
    return missing.empty() ? missing
                           : "not installed:" + missing + "; see scripts/setup.sh --tests";
}

LoopbackGitolite::LoopbackGitolite(const std::filesystem::path& dir, Options options)
    : dir_(dir), home_(dir / "home"), account_(current_account()) {
    std::filesystem::create_directories(home_);
    keygen(dir_, "host_key");
    keygen(dir_, "admin");
    keygen(dir_, USER);
    keygen(dir_, "stranger");
    if (!gitolite(home_, account_, {"setup", "-pk", (dir_ / "admin.pub").string()})) return;

    // Set up offline, as gitolite allows for its admin: the rules and keys in place, then the
    // compile and the trigger that writes the authorized keys, instead of a push of its admin
    // repository.
    std::error_code copy_error;
    std::filesystem::copy_file(dir_ / (std::string(USER) + ".pub"),
                               home_ / ".gitolite" / "keydir" / (std::string(USER) + ".pub"),
                               std::filesystem::copy_options::overwrite_existing, copy_error);
    if (copy_error) {
        ADD_FAILURE() << "cannot give gitolite the key of " << USER << ": " << copy_error.message();
        return;
    }
    // The first rule that matches a ref decides: the deny rule comes before the grant.
    write_all(home_ / ".gitolite" / "conf" / "gitolite.conf",
              std::string("repo gitolite-admin\n"
                          "    RW+     =   admin\n"
                          "\n"
                          "repo ") +
                  REPO + "\n    -       refs/heads/" + LOCKED_BRANCH + "   =   " + USER +
                  "\n    RW+                            =   " + USER + "\n");
    if (!gitolite(home_, account_, {"compile"})) return;
    if (!gitolite(home_, account_, {"trigger", "POST_COMPILE"})) return;

    std::string extra =
        // gitolite-shell finds its rc file and repositories through HOME, which must be its own
        // and not the account's; the serving git reads none of the machine's config.
        "SetEnv HOME=" + home_.string() +
        " GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null\n"
        // Every dropped connection is logged, not only the first of a throttling.
        "LogLevel VERBOSE\n";
    if (!options.max_startups.empty()) extra += "MaxStartups " + options.max_startups + "\n";
    port_ = start_sshd(process_, dir_, home_ / ".ssh" / "authorized_keys", extra);
}

std::string LoopbackGitolite::url(const std::string& repo) const {
    return "ssh://" + account_ + "@127.0.0.1:" + std::to_string(port_) + "/" + repo;
}

std::string LoopbackGitolite::ssh_command(Key key) const {
    const std::string name = key == Key::User ? USER : "stranger";
    return client_ssh_command(
        dir_, name, dir_ / name,
        "[127.0.0.1]:" + std::to_string(port_) + " " + read_all(dir_ / "host_key.pub"));
}

std::filesystem::path LoopbackGitolite::bare(const std::string& repo) const {
    return home_ / "repositories" / (repo + ".git");
}

std::string LoopbackGitolite::version() const {
    // gitolite keeps its version beside its programs.
    const auto bindir = gitolite(home_, account_, {"query-rc", "GL_BINDIR"});
    if (!bindir) return {};
    const auto version = read_all(trim(bindir->substr(0, bindir->find('\n'))) + "/VERSION");
    return trim(version.substr(0, version.find('\n')));
}

SilentConnection::SilentConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    auto addr = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string greeting;
    const auto deadline = Clock::now() + 10s;
    while (greeting.find('\n') == std::string::npos && read_more(fd_, greeting, deadline)) {
    }
    greeted_ = greeting.find('\n') != std::string::npos;
}

SilentConnection::~SilentConnection() {
    if (fd_ >= 0) ::close(fd_);
}

int LoopbackGitolite::dropped_connections() const {
    const auto log = read_all(sshd_log());
    int dropped = 0;
    for (auto at = log.find("past MaxStartups"); at != std::string::npos;
         at = log.find("past MaxStartups", at + 1)) {
        ++dropped;
    }
    return dropped;
}

// ---- nginx ----

namespace {

std::string nginx_program() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"}) {
        if (installed(candidate)) return candidate;
    }
    return {};
}

std::string fcgiwrap_program() {
    for (const char* candidate : {"/usr/sbin/fcgiwrap", "/usr/local/sbin/fcgiwrap"}) {
        if (installed(candidate)) return candidate;
    }
    return {};
}

std::string http_backend_program() {
    platform::ProcessRequest request;
    request.program = real_git_path();
    request.args = {"--exec-path"};
    request.limit = 10s;
    const auto ran = platform::run_process(request);
    if (!ran || !ran->succeeded()) return {};
    const auto path = trim(ran->out.substr(0, ran->out.find('\n'))) + "/git-http-backend";
    return installed(path) ? path : std::string();
}

bool can_connect_unix(const std::filesystem::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto text = socket_path.string();
    if (text.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::copy(text.begin(), text.end(), addr.sun_path);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

std::string LoopbackNginx::missing_programs() {
    std::string missing;
    if (nginx_program().empty()) missing += " nginx (package nginx)";
    if (fcgiwrap_program().empty()) missing += " fcgiwrap (package fcgiwrap)";
    if (http_backend_program().empty()) missing += " git http-backend (package git)";
    return missing.empty() ? missing
                           : "not installed:" + missing + "; see scripts/setup.sh --tests";
}

LoopbackNginx::LoopbackNginx(const std::filesystem::path& dir,
                             const std::filesystem::path& project_root,
                             LoopbackHttpServer::BasicAuth auth, std::vector<FixedStatus> fixed)
    : dir_(dir) {
    for (const char* sub : {"logs", "tmp"}) std::filesystem::create_directories(dir_ / sub);
    const auto socket = dir_ / "fcgiwrap.sock";
    if (socket.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
        ADD_FAILURE() << "the directory's path is too long for a unix socket: " << socket;
        return;
    }
    // nginx's own scheme for a password kept as it is.
    write_all(dir_ / "htpasswd", auth.user + ":{PLAIN}" + auth.password + "\n");
    if (!fcgiwrap_.start({fcgiwrap_program(), "-c", "4", "-s", "unix:" + socket.string()},
                         dir_ / "logs" / "fcgiwrap.log",
                         [&socket] { return can_connect_unix(socket); })) {
        ADD_FAILURE() << "fcgiwrap did not start; see " << (dir_ / "logs" / "fcgiwrap.log");
        return;
    }

    std::string fixed_locations;
    for (const auto& answer : fixed) {
        fixed_locations += "    location ^~ /" + answer.name + "/ { return " +
                           std::to_string(answer.status) + "; }\n";
    }
    const auto tmp = dir_ / "tmp";
    const auto param = [](const std::string& name, const std::string& value) {
        return "      fastcgi_param " + name + " \"" + value + "\";\n";
    };
    // fcgiwrap hands the CGI the request's parameters as its whole environment: whatever git
    // needs from one comes from here, nothing from the server's own.
    const std::string backend =
        param("SCRIPT_FILENAME", http_backend_program()) +
        param("GIT_PROJECT_ROOT", project_root.string()) + param("GIT_HTTP_EXPORT_ALL", "1") +
        param("GIT_CONFIG_NOSYSTEM", "1") + param("GIT_CONFIG_GLOBAL", "/dev/null") +
        param("PATH", "/usr/local/bin:/usr/bin:/bin") + param("GATEWAY_INTERFACE", "CGI/1.1") +
        param("SERVER_PROTOCOL", "$server_protocol") + param("REQUEST_METHOD", "$request_method") +
        param("QUERY_STRING", "$query_string") + param("CONTENT_TYPE", "$content_type") +
        param("CONTENT_LENGTH", "$content_length") + param("PATH_INFO", "$uri") +
        // http-backend lets an authenticated user push, and only one.
        param("REMOTE_USER", "$remote_user") + param("REMOTE_ADDR", "$remote_addr") +
        param("HTTP_GIT_PROTOCOL", "$http_git_protocol") +
        param("HTTP_CONTENT_ENCODING", "$http_content_encoding");

    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const int candidate = free_loopback_port();
        const auto config = dir_ / "nginx.conf";
        write_all(config,
                  // Started as root, the workers stay root, as the socket and the repositories
                  // are root's; otherwise nginx runs as the user who started it.
                  std::string(::geteuid() == 0 ? "user root;\n" : "") +
                      "daemon off;\n"
                      "worker_processes 1;\n"
                      "pid " +
                      (dir_ / "nginx.pid").string() + ";\n" + "error_log " + error_log().string() +
                      " info;\n" +
                      "events { worker_connections 64; }\n"
                      "http {\n"
                      "  access_log " +
                      (dir_ / "logs" / "access.log").string() + ";\n" + "  client_body_temp_path " +
                      (tmp / "body").string() + ";\n" + "  fastcgi_temp_path " +
                      (tmp / "fastcgi").string() + ";\n" + "  proxy_temp_path " +
                      (tmp / "proxy").string() + ";\n" + "  scgi_temp_path " +
                      (tmp / "scgi").string() + ";\n" + "  uwsgi_temp_path " +
                      (tmp / "uwsgi").string() + ";\n" +
                      // A push's pack may be of any size.
                      "  client_max_body_size 0;\n"
                      "  server {\n"
                      "    listen 127.0.0.1:" +
                      std::to_string(candidate) + ";\n" + fixed_locations +
                      "    location / {\n"
                      "      auth_basic \"loopback\";\n"
                      "      auth_basic_user_file " +
                      (dir_ / "htpasswd").string() + ";\n" +
                      "      fastcgi_pass unix:" + socket.string() + ";\n" + backend +
                      "    }\n"
                      "  }\n"
                      "}\n");
        if (nginx_.start({nginx_program(), "-p", dir_.string() + "/", "-c", config.string(), "-e",
                          error_log().string()},
                         dir_ / "logs" / "nginx.out", candidate)) {
            port_ = candidate;
        }
    }
    if (port_ == 0) ADD_FAILURE() << "nginx did not start; see " << error_log();
}

std::string LoopbackNginx::url(const std::string& repo) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + repo;
}

std::string LoopbackNginx::url_with(const LoopbackHttpServer::BasicAuth& credentials,
                                    const std::string& repo) const {
    return "http://" + credentials.user + ":" + credentials.password +
           "@127.0.0.1:" + std::to_string(port_) + "/" + repo;
}

// ---- HTTP ----

namespace {

std::string base64(std::string_view bytes) {
    constexpr std::string_view DIGITS =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(DIGITS[(group >> 18) & 63]);
        out.push_back(DIGITS[(group >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? DIGITS[(group >> 6) & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? DIGITS[group & 63] : '=');
    }
    return out;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Mode mode, std::filesystem::path project_root, int port,
                                       std::optional<BasicAuth> auth,
                                       std::function<void()> on_request)
    : mode_(mode),
      root_(std::move(project_root)),
      auth_(std::move(auth)),
      on_request_(std::move(on_request)) {
    const auto deadline = Clock::now() + 3s;
    while ((listener_ = listen_on(port)) < 0 && port != 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);  // the port's previous server is still letting go
    }
    if (listener_ < 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1:" << port;
        return;
    }
    port_ = port_of(listener_);
    thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

std::string LoopbackHttpServer::url(const std::string& repo) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + repo;
}

std::string LoopbackHttpServer::git_url(const std::string& repo) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo;
}

void LoopbackHttpServer::serve() {
    const auto end_of_life = Clock::now() + SERVER_LIFETIME;
    std::vector<int> held;
    while (!stopping_ && Clock::now() < end_of_life) {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        ++connections_;
        if (mode_ == Mode::Silent) {
            held.push_back(client);
            continue;
        }
        answer(client);
        ::close(client);
    }
    for (int fd : held) ::close(fd);
}

void LoopbackHttpServer::answer(int client) {
    const auto deadline = Clock::now() + 30s;
    const auto request = read_request(client, deadline);
    if (!request) return;
    if (on_request_) on_request_();

    const bool let_in = auth_ && request->header("authorization") ==
                                     "Basic " + base64(auth_->user + ":" + auth_->password);
    if (let_in) ++authorized_;
    if (mode_ == Mode::AskForCredentials || (auth_ && !let_in)) {
        send_all(client,
                 "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"loopback\"\r\n"
                 "Content-Length: 0\r\nConnection: close\r\n\r\n",
                 deadline);
        return;
    }

    const auto query_at = request->target.find('?');
    platform::ProcessRequest cgi;
    cgi.program = real_git_path();
    cgi.args = {"http-backend"};
    cgi.env = {
        {"GIT_PROJECT_ROOT", root_.string()},
        {"GIT_HTTP_EXPORT_ALL", "1"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"REQUEST_METHOD", request->method},
        {"PATH_INFO", request->target.substr(0, query_at)},
        {"QUERY_STRING",
         query_at == std::string::npos ? std::string() : request->target.substr(query_at + 1)},
        {"CONTENT_TYPE", request->header("content-type")},
        {"CONTENT_LENGTH", std::to_string(request->body.size())},
        {"HTTP_CONTENT_ENCODING", request->header("content-encoding")},
        {"HTTP_GIT_PROTOCOL", request->header("git-protocol")},
        // Pushes over HTTP are for authenticated users only; this one is.
        {"REMOTE_USER", "loopback"},
        {"REMOTE_ADDR", "127.0.0.1"},
    };
    cgi.stdin_mode = platform::StdinMode::Bytes;
    cgi.stdin_bytes = request->body;
    cgi.stdout_mode = platform::OutputMode::Capture;
    cgi.stderr_mode = platform::OutputMode::Null;
    cgi.limit = 30s;
    const auto ran = platform::run_process(cgi);
    if (!ran || ran->timed_out) {
        send_all(client, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
                 deadline);
        return;
    }
    send_all(client, http_from_cgi(ran->out), deadline);
}

}  // namespace vell::test

#endif  // _WIN32
