#include <unistd.h>

#include "platform/console.hpp"

namespace vell::platform {

bool is_terminal(StandardStream stream) {
    return ::isatty(stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

bool is_console(StandardStream /*stream*/) {
    return false;
}

namespace detail {
// Never reached: no stream is a console here.
bool write_console(StandardStream /*stream*/, std::u16string_view /*text*/) {
    return false;
}
}  // namespace detail

}  // namespace vell::platform
