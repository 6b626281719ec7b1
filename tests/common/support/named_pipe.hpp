#pragma once
// Named pipes (FIFOs) as a test plants them where a regular file belongs: a file that makes its
// reader wait for a writer, as a stalled mount does. POSIX only; Windows has no such entry in
// its file system.

#include <chrono>
#include <filesystem>
#include <functional>

namespace vell::test {

// Makes a named pipe at `path`; false where the system makes none (Windows), or when it fails.
bool make_named_pipe(const std::filesystem::path& path);

// Runs `call`, which may read the named pipe `pipe`, and returns true when it returned by itself
// within `bound`. Past the bound the pipe is opened for writing and closed again, which lets a
// reader stuck waiting for a writer go on (it reads an end of file): a test of code that hangs
// then fails instead of hanging itself.
bool returns_without_a_writer(const std::filesystem::path& pipe, std::chrono::milliseconds bound,
                              const std::function<void()>& call);

}  // namespace vell::test
