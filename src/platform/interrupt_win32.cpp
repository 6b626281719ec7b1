#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/interrupt.hpp"
#include "platform/interrupt_wake.hpp"
#include "platform/win32_text.hpp"

namespace vell::platform {

namespace {

// The manual-reset event the runner waits on besides its child; set at the first interruption.
std::atomic<std::intptr_t> wake_event{NO_INTERRUPT_WAKE};

// The system runs this on a thread of its own, in the middle of whatever the program does: only
// the atomic record and the event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            record_interruption(Interruption::Interrupt);
            break;
        // The system ends the process once this returns, or a few seconds later at the latest;
        // the runner's job closes with the process and takes every child along.
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            record_interruption(Interruption::HangUp);
            break;
        default:
            return FALSE;
    }
    SetEvent(reinterpret_cast<HANDLE>(wake_event.load()));
    return TRUE;
}

std::mutex install_mutex;

}  // namespace

std::expected<void, std::error_code> install_interrupt_handlers() {
    std::lock_guard lock(install_mutex);
    if (wake_event.load() != NO_INTERRUPT_WAKE) return {};
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return std::unexpected(win32::last_error());
    // Published first: the handler may run as soon as it is registered.
    wake_event.store(reinterpret_cast<std::intptr_t>(event));
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
        const auto error = win32::last_error();
        wake_event.store(NO_INTERRUPT_WAKE);
        CloseHandle(event);
        return std::unexpected(error);
    }
    return {};
}

std::size_t read_standard_input(char* buffer, std::size_t size) {
    // An interruption before the read is seen here. One during a read blocked on a pipe is not:
    // Ctrl-C reaches the console's handler on a thread of its own, and a closed console ends the
    // process itself shortly after.
    if (interruption()) return 0;
    return std::fread(buffer, 1, size, stdin);
}

std::intptr_t interrupt_wake_handle() {
    return wake_event.load();
}

}  // namespace vell::platform
