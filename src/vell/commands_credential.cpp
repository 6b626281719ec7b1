// "vell credential get|store|erase": git's credential helper for the store's commands to origin
// (sync/origin_credentials.hpp). Hidden: git runs it, never a person. git writes its request and
// closes the pipe; the answer is the record's user name and password for the record's protocol and
// host only, and nothing for anything else. Always 0: a helper that fails only makes git say less.

#include <cstddef>
#include <iostream>
#include <string>

#include "common/sync/origin_credentials.hpp"
#include "common/vellery/sync_settings.hpp"
#include "vell/commands.hpp"

namespace vell::cli {

namespace {

// Far more than any request of git's; the rest is drained so that git never blocks on the pipe.
constexpr std::size_t REQUEST_LIMIT = std::size_t{64} * 1024;

}  // namespace

int credential(Args args) {
    const std::string request = read_input(REQUEST_LIMIT);
    if (args.size() != 1) return EXIT_OK;
    try {
        const auto answer =
            sync::credential_answer(args[0], request, vellery::load_sync_settings().remote_url);
        std::cout << answer << std::flush;
    } catch (...) {
        // No usable home: nothing to hand over.
        return EXIT_OK;
    }
    return EXIT_OK;
}

}  // namespace vell::cli
