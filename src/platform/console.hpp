#pragma once
// Text for a person at a console. vell writes UTF-8; a Windows console shows the bytes through its
// code page, where an em dash becomes "â€”", so text that reaches a console there goes out as
// UTF-16 through the console's own API. Pipes and files get the bytes unchanged, on every platform.

#include <memory>
#include <string>
#include <string_view>

namespace vell::platform {

// UTF-8 that arrives in pieces, as UTF-16. A sequence cut between two pieces comes out whole with
// the second; bytes that are not UTF-8 come out as U+FFFD (one per maximal invalid subpart),
// never dropped.
class Utf8ToUtf16Stream {
  public:
    // The UTF-16 of what is complete so far; a cut sequence at the end waits for the next piece.
    std::u16string feed(std::string_view bytes);
    // What still waits, as U+FFFD: the text ended inside a sequence.
    std::u16string finish();

  private:
    std::string waiting_;
};

enum class StandardStream { Output, Error };

// Whether the stream is a console. On Windows: its handle takes GetConsoleMode (a pipe, a file or
// the null device does not). Elsewhere never: a terminal there takes the UTF-8 bytes as they are.
bool is_console(StandardStream stream);

// Whether a person watches the stream: a terminal on POSIX (isatty), a console on Windows.
// Pipes, files and the null device are not, so hooks and scripts never get what is meant for
// the eye (a line rewritten in place).
bool is_terminal(StandardStream stream);

// While it lives, std::cout and std::cerr write to the console through its UTF-16 API wherever
// their stream is_console; other streams are left as they are. At its end the streams are put
// back, and a sequence the text ended inside is written as U+FFFD.
class ConsoleText {
  public:
    ConsoleText();
    ~ConsoleText();
    ConsoleText(const ConsoleText&) = delete;
    ConsoleText& operator=(const ConsoleText&) = delete;

  private:
    struct Route;
    std::unique_ptr<Route> output_;
    std::unique_ptr<Route> error_;
};

namespace detail {
// The platform's side of ConsoleText: writes UTF-16 to the console of `stream`; false on failure.
bool write_console(StandardStream stream, std::u16string_view text);
}  // namespace detail

}  // namespace vell::platform
