// The assistant runs "vell hook-prompt" on every user prompt and waits for it, so the handler
// must be quick, must never fail the prompt, and must stay silent: whatever it is fed, it exits 0
// and writes nothing to standard error.

#include <cstddef>
#include <string>

#include "platform/interrupt.hpp"
#include "vell/commands.hpp"

namespace vell::cli {

namespace {

// More than any real prompt event; anything beyond is drained but not kept, so a runaway
// writer can neither exhaust memory nor block on a full pipe.
constexpr std::size_t HOOK_EVENT_LIMIT = std::size_t{1} << 20;

// Reads standard input to its end without keeping anything, and so without allocating.
void discard_input() {
    char buffer[4096];
    while (platform::read_standard_input(buffer, sizeof buffer) != 0) {
    }
}

}  // namespace

int hook_prompt(Args /*args: the assistant may pass any; none changes what we do*/) {
    try {
        // The prompt event carries nothing the tool acts on yet: in particular a prompt never
        // starts sync work (sync runs after commits and through sync-pull-async), so the event
        // is read only so that the assistant's write never blocks, then dropped.
        (void)read_input(HOOK_EVENT_LIMIT);
    } catch (...) {
        // Out of memory while keeping the event is the only way here. The rest is still read:
        // ending now would close the pipe under the assistant's write, failing the prompt.
        discard_input();
    }
    return EXIT_OK;
}

}  // namespace vell::cli
