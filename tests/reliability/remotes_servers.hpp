#pragma once
// Remotes served on loopback, started and stopped by the test itself: "git daemon" for git://,
// "git http-backend" behind a small HTTP/1.1 server in a thread of the test for http://, and
// OpenSSH's server for ssh://. All listen on 127.0.0.1 only, and all end by themselves after a
// few minutes even if the test never stops them. POSIX only.

#ifndef _WIN32

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vell::test {

// How long a server lives at most, whatever the test does: longer than the soak's long run.
inline constexpr std::chrono::seconds SERVER_LIFETIME{1200};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// A server program started under "timeout" (so it ends by itself), in a process group of its
// own, its output appended to a log. Stopped, with everything it forked, when dropped.
class ServerProcess {
  public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // True once something answers on the port while the program still runs.
    bool start(std::vector<std::string> command, const std::filesystem::path& log, int port);
    // True once `ready` holds while the program still runs (a server on a unix socket).
    bool start(std::vector<std::string> command, const std::filesystem::path& log,
               const std::function<bool()>& ready);
    void stop();

  private:
    pid_t pid_ = -1;  // "timeout" leading the server's process group
};

// "git daemon" serving every repository under `base` as git://127.0.0.1:<port>/<name>, pushes
// included, with its default (uninformative) error texts. Ready when constructed.
class GitDaemon {
  public:
    // `port` 0: a free one.
    explicit GitDaemon(const std::filesystem::path& base, int port = 0);

    int port() const { return port_; }
    std::string url(const std::string& repo) const;

  private:
    bool start(const std::filesystem::path& base, int port);

    ServerProcess process_;
    int port_ = 0;
};

// Debian's OpenSSH server on a free loopback port, never the system's service: its own config,
// host key and authorized keys in `dir`, in the foreground, stopped when dropped. The client side
// is the test's too: ssh_command gives git (as core.sshCommand) an ssh with its own config, key
// and known-hosts file. Ready when constructed.
class LoopbackSshServer {
  public:
    enum class HostKey { Known, Unknown };
    enum class ClientKey {
        Plain,    // authorized, no passphrase
        Locked,   // authorized, but behind a passphrase and with no agent to unlock it
        Unknown,  // a key of its own that the server does not know
    };

    explicit LoopbackSshServer(const std::filesystem::path& dir);

    int port() const { return port_; }
    // ssh://<user>@127.0.0.1:<port><absolute path of the repository>
    std::string url(const std::filesystem::path& repo) const;
    // A shell command line for core.sshCommand.
    std::string ssh_command(HostKey host_key, ClientKey client_key) const;

  private:
    std::filesystem::path dir_;
    std::string user_;
    ServerProcess process_;
    int port_ = 0;
};

// An HTTP/1.1 server on 127.0.0.1, one connection at a time, each answered and closed.
class LoopbackHttpServer {
  public:
    // The one user and password let through, with Basic authentication, as a hosting service
    // asks for them: 401 with a Basic challenge to any request without them.
    struct BasicAuth {
        std::string user;
        std::string password;
    };

    enum class Mode {
        GitBackend,         // "git http-backend" as CGI over the repositories under the root
        AskForCredentials,  // 401 with a Basic challenge to every request
        Silent,             // accepts every connection and never sends a byte
    };

    // `port` 0: a free one.
    // `on_request` runs in the server's thread for every request read, before it is answered:
    // the client that sent it is waiting then.
    LoopbackHttpServer(Mode mode, std::filesystem::path project_root = {}, int port = 0,
                       std::optional<BasicAuth> auth = std::nullopt,
                       std::function<void()> on_request = {});
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    // http://127.0.0.1:<port>/<repo>
    std::string url(const std::string& repo) const;
    // The same port named as a git:// remote (for a silent server).
    std::string git_url(const std::string& repo) const;
    int connections() const { return connections_.load(); }
    // Requests that came with the right credentials.
    int authorized() const { return authorized_.load(); }

  private:
    void serve();
    void answer(int client);

    Mode mode_;
    std::filesystem::path root_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> authorized_{0};
    std::optional<BasicAuth> auth_;
    std::function<void()> on_request_;
    std::thread thread_;
};

// gitolite 3 behind an OpenSSH server of the kind above: gitolite set up in a HOME of its own
// under `dir` (never the user's), the server's authorized keys the ones gitolite writes there
// (each key running "gitolite-shell <user>"). Repository REPO lets USER push any branch but
// LOCKED_BRANCH, which a deny rule refuses; any other name is a repository that does not exist.
// The server's HOME for gitolite-shell is that HOME too. Ready when constructed and ready().
class LoopbackGitolite {
  public:
    static constexpr const char* REPO = "agents";
    static constexpr const char* USER = "alice";
    static constexpr const char* LOCKED_BRANCH = "a-locked";

    enum class Key {
        User,      // USER's key
        Stranger,  // a key the server does not know at all
    };

    struct Options {
        // sshd's MaxStartups ("start:rate:full"); empty: sshd's own default.
        std::string max_startups;
    };

    // Empty when gitolite, sshd and ssh-keygen are installed; else what is missing, for a skip.
    static std::string missing_programs();

    explicit LoopbackGitolite(const std::filesystem::path& dir, Options options = {});

    bool ready() const { return port_ != 0; }
    int port() const { return port_; }
    // ssh://<account>@127.0.0.1:<port>/<repo>, the account the server runs as.
    std::string url(const std::string& repo) const;
    // A shell command line for core.sshCommand: an ssh that offers only `key` and knows the host.
    std::string ssh_command(Key key) const;
    // The bare repository gitolite keeps for `repo`.
    std::filesystem::path bare(const std::string& repo) const;
    // How many connections sshd's log says it dropped past MaxStartups so far.
    int dropped_connections() const;
    std::filesystem::path sshd_log() const { return dir_ / "sshd.log"; }
    const std::string& account() const { return account_; }
    // gitolite's version, e.g. "3.6.12-1 (Debian)".
    std::string version() const;

  private:
    std::filesystem::path dir_;
    std::filesystem::path home_;
    std::string account_;
    ServerProcess process_;
    int port_ = 0;
};

// A TCP connection to 127.0.0.1:<port> that, once the server has greeted it, sends nothing and
// waits: to sshd, a client that never finishes its handshake and so counts against MaxStartups
// until it is dropped (closed).
class SilentConnection {
  public:
    explicit SilentConnection(int port);
    ~SilentConnection();
    SilentConnection(const SilentConnection&) = delete;
    SilentConnection& operator=(const SilentConnection&) = delete;

    // Whether the server's greeting (sshd's version line) arrived.
    bool greeted() const { return greeted_; }

  private:
    int fd_ = -1;
    bool greeted_ = false;
};

// nginx handing "git http-backend" to fcgiwrap (on a unix socket), as a self-hosted git server
// is commonly set up: smart HTTP for the repositories under `project_root`, pushes included,
// behind Basic authentication for `auth` (401 without or with wrong credentials; 404 for a
// repository that does not exist). A request under "/<name>/" of `fixed` gets that status and
// nothing else. nginx in the foreground with its prefix, pid, temporary and log files in `dir`,
// as the current user. Ready when constructed and ready().
class LoopbackNginx {
  public:
    struct FixedStatus {
        std::string name;  // the first path segment, a repository's name
        int status;        // 500, 503, ...
    };

    // Empty when nginx, fcgiwrap and git http-backend are installed; else what is missing.
    static std::string missing_programs();

    LoopbackNginx(const std::filesystem::path& dir, const std::filesystem::path& project_root,
                  LoopbackHttpServer::BasicAuth auth, std::vector<FixedStatus> fixed = {});

    bool ready() const { return port_ != 0; }
    int port() const { return port_; }
    // http://127.0.0.1:<port>/<repo>
    std::string url(const std::string& repo) const;
    // http://<user>:<password>@127.0.0.1:<port>/<repo>
    std::string url_with(const LoopbackHttpServer::BasicAuth& credentials,
                         const std::string& repo) const;
    std::filesystem::path error_log() const { return dir_ / "logs" / "error.log"; }

  private:
    std::filesystem::path dir_;
    ServerProcess fcgiwrap_;
    ServerProcess nginx_;
    int port_ = 0;
};

}  // namespace vell::test

#endif  // _WIN32
