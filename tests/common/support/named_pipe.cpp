#include "common/support/named_pipe.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vell::test {

bool make_named_pipe(const std::filesystem::path& path) {
#ifdef _WIN32
    (void)path;
    return false;
#else
    return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

bool returns_without_a_writer(const std::filesystem::path& pipe, std::chrono::milliseconds bound,
                              const std::function<void()>& call) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread caller([&] {
        call();
        const std::lock_guard<std::mutex> hold(mutex);
        done = true;
        finished.notify_all();
    });
    bool in_time = false;
    {
        std::unique_lock<std::mutex> hold(mutex);
        in_time = finished.wait_for(hold, bound, [&] { return done; });
    }
#ifndef _WIN32
    // A writer that comes and goes: the open succeeds only while a reader has the pipe open, so
    // it is tried until the caller is done, whichever way it got there.
    while (!in_time) {
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        std::unique_lock<std::mutex> hold(mutex);
        if (finished.wait_for(hold, std::chrono::milliseconds(50), [&] { return done; })) break;
    }
#else
    (void)pipe;
#endif
    caller.join();
    return in_time;
}

}  // namespace vell::test
