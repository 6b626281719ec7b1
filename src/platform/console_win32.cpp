#include <algorithm>

#include "platform/console.hpp"
#include "platform/win32_text.hpp"

namespace vell::platform {

namespace {

HANDLE handle_of(StandardStream stream) {
    return GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool is_console(StandardStream stream) {
    const HANDLE handle = handle_of(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    return GetConsoleMode(handle, &mode) != 0;
}

bool is_terminal(StandardStream stream) {
    return is_console(stream);
}

namespace detail {

bool write_console(StandardStream stream, std::u16string_view text) {
    // Older consoles refuse one call of more than about 64 KiB; a piece never ends between the
    // two halves of a surrogate pair, which would show as two replacement characters.
    constexpr std::size_t PIECE = 8192;
    const HANDLE handle = handle_of(stream);
    while (!text.empty()) {
        std::size_t size = std::min(text.size(), PIECE);
        if (size < text.size() && text[size - 1] >= 0xD800 && text[size - 1] <= 0xDBFF) --size;
        DWORD written = 0;
        if (WriteConsoleW(handle, text.data(), static_cast<DWORD>(size), &written, nullptr) == 0 ||
            written == 0) {
            return false;
        }
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace detail

}  // namespace vell::platform
