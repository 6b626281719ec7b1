// Saves records in a loop until it is killed: the crash tests kill it at random moments and then
// check what the kill left behind.
//
//   save_loop settings     save_sync_settings with record A and B in turn (home from KIV_HOME)
//   save_loop info PATH    write_atomic of agent record A and B in turn to PATH
//
// Prints "R" before the first save and one "." after each completed save, flushed at once, so
// the test knows whether its kill landed inside the loop (no line ends: the same bytes on every
// platform). Stops by itself after a million
// saves; exits 1 when a save fails, 2 on a usage error.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/vellery/agent_info.hpp"
#include "common/vellery/sync_settings.hpp"
#include "crash_records.hpp"

namespace {

constexpr std::uint64_t MAX_SAVES = 1'000'000;

void say(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

template <typename Save>
int loop(Save save) {
    say("R");
    for (std::uint64_t i = 0; i < MAX_SAVES; ++i) {
        if (auto saved = save(i % 2 == 0); !saved) {
            std::fprintf(stderr, "save_loop: save failed: %s\n", saved.error().message().c_str());
            return 1;
        }
        say(".");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vell;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "settings" && argc == 2) {
        const auto a = test::crash::settings_a();
        const auto b = test::crash::settings_b();
        return loop([&](bool first) { return vellery::save_sync_settings(first ? a : b); });
    }
    if (mode == "info" && argc == 3) {
        const std::filesystem::path path = argv[2];
        const std::string a = test::crash::info_a();
        const std::string b = test::crash::info_b();
        return loop([&](bool first) { return vellery::write_atomic(path, first ? a : b); });
    }
    std::fprintf(stderr, "usage: save_loop settings | save_loop info PATH\n");
    return 2;
}
