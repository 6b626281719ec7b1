#pragma once
// Remotes served on loopback by git's own servers, started and stopped by the test itself:
// "git daemon" for git://, and "git http-backend" behind a small HTTP/1.1 server in a thread of
// the test for http://. Both listen on 127.0.0.1 only, and both end by themselves after a few
// minutes even if the test never stops them. POSIX only.

#ifndef _WIN32

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace vell::test {

// How long a server lives at most, whatever the test does.
inline constexpr std::chrono::seconds SERVER_LIFETIME{600};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// "git daemon" serving every repository under `base` as git://127.0.0.1:<port>/<name>, pushes
// included, with its default (uninformative) error texts. Ready when constructed.
class GitDaemon {
  public:
    // `port` 0: a free one.
    explicit GitDaemon(const std::filesystem::path& base, int port = 0);
    ~GitDaemon();
    GitDaemon(const GitDaemon&) = delete;
    GitDaemon& operator=(const GitDaemon&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& repo) const;

  private:
    bool start(const std::filesystem::path& base, int port);
    void stop();

    pid_t pid_ = -1;  // "timeout" leading the daemon's own process group
    int port_ = 0;
};

// An HTTP/1.1 server on 127.0.0.1, one connection at a time, each answered and closed.
class LoopbackHttpServer {
  public:
    enum class Mode {
        GitBackend,         // "git http-backend" as CGI over the repositories under the root
        AskForCredentials,  // 401 with a Basic challenge to every request
        Silent,             // accepts every connection and never sends a byte
    };

    // `port` 0: a free one.
    LoopbackHttpServer(Mode mode, std::filesystem::path project_root = {}, int port = 0);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    int port() const { return port_; }
    // http://127.0.0.1:<port>/<repo>
    std::string url(const std::string& repo) const;
    // The same port named as a git:// remote (for a silent server).
    std::string git_url(const std::string& repo) const;
    int connections() const { return connections_.load(); }

  private:
    void serve();
    void answer(int client);

    Mode mode_;
    std::filesystem::path root_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace vell::test

#endif  // _WIN32
