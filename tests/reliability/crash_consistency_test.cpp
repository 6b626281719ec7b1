// A process killed while it saves a record must leave a file that still reads: the old record or
// the new one, never a mix, an empty file or a half-written one, and never without the members
// other programs keep in the same file. The save-loop helper saves two records in turn until it
// is killed at a random moment; every kill is followed by a look at what it left.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/support/temp_dir.hpp"
#include "common/support/time_limits.hpp"
#include "common/vellery/sync_settings.hpp"
#include "faults_home.hpp"
#include "helpers/crash_records.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace vell::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using std::chrono::microseconds;

// Time after the helper's start-up within which the kill comes: a few saves of settings.json,
// a few dozen of info.json. Stretched like the git limits where everything runs slower (under
// the sanitizers one save of settings.json takes about 10 ms), or the kills would all land in
// the first save and never find the second record on disk; doubled while kills let no save
// finish (a busy machine).
constexpr microseconds KILL_SPREAD{15000};

// Kills that land while the helper is saving: a few hundred take seconds, the long part makes
// thousands.
int wanted_kills() {
    return long_run_enabled() ? 3000 : 300;
}

// Which of the two records a look found (or nothing, with the test already failed).
enum class Found { A, B };

struct Tally {
    int kills = 0;        // helper runs ended by the kill while saving
    int early_kills = 0;  // runs killed before the helper began to save (not counted above)
    long long saves = 0;  // saves completed before the kills
    int found_a = 0;
    int found_b = 0;
};

platform::ProcessRequest helper(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
    platform::ProcessRequest request;
    request.program = fs::path(SAVE_LOOP_PATH_FWD).make_preferred().string();
    request.args = args;
    request.env = env;
    return request;
}

// How long the helper takes to start and end without saving anything (a usage error): the
// shortest of a few runs.
microseconds start_up_time() {
    microseconds shortest = microseconds::max();
    for (int i = 0; i < 5; ++i) {
        const auto started = std::chrono::steady_clock::now();
        (void)platform::run_process(helper({}, {}));
        shortest = std::min(shortest, std::chrono::duration_cast<microseconds>(
                                          std::chrono::steady_clock::now() - started));
    }
    return shortest;
}

// Runs the helper again and again, each time killing it (with its process group) at a random
// moment, until `wanted` kills have landed inside its save loop; `look` inspects the file after
// every run. The kill comes at a random point of the first KILL_SPREAD after the helper's
// start-up; the start-up estimate grows whenever a kill lands before the loop, so a slow start
// (a sanitizer build, a busy machine) still gets its kills where they matter.
Tally kill_repeatedly(const std::vector<std::string>& args,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env,
                      int wanted, const std::function<std::optional<Found>()>& look) {
    std::random_device entropy;
    const unsigned seed = entropy();
    std::mt19937 random(seed);
    SCOPED_TRACE("random seed " + std::to_string(seed));

    Tally tally;
    microseconds start_up = start_up_time() * 8 / 10;
    long long spread_max = KILL_SPREAD.count() * limit_stretch();
    // Kills since the spread was last looked at, and the saves they let finish: when a round of
    // kills let none finish, one save takes longer than the spread on this machine (a busy one,
    // a slow disk), and the spread doubles.
    constexpr int ROUND = 40;
    int round_kills = 0;
    long long round_saves = 0;
    const int max_runs = wanted * 4 + 100;
    for (int run = 0; run < max_runs && tally.kills < wanted; ++run) {
        if (round_kills >= ROUND) {
            if (round_saves == 0 && spread_max < 1'000'000) spread_max *= 2;
            round_kills = 0;
            round_saves = 0;
        }
        std::uniform_int_distribution<long long> spread(0, spread_max);
        platform::ProcessRequest request = helper(args, env);
        request.limit = start_up + microseconds(spread(random));
        auto result = platform::run_process(request);
        if (!result) {
            ADD_FAILURE() << "the helper could not be started";
            return tally;
        }
        if (!result->timed_out) {
            ADD_FAILURE() << "the helper ended by itself (exit " << result->exit_code
                          << "): " << result->err;
            return tally;
        }
        if (result->out.starts_with("R")) {
            ++tally.kills;
            const auto saves = std::count(result->out.begin(), result->out.end(), '.');
            tally.saves += saves;
            ++round_kills;
            round_saves += saves;
        } else {
            ++tally.early_kills;
            start_up += microseconds(1000);
        }
        const auto found = look();
        if (!found) return tally;
        ++(*found == Found::A ? tally.found_a : tally.found_b);
    }
    EXPECT_EQ(tally.kills, wanted) << "too few kills landed inside the save loop";
    // Both records on disk after some kill: the kills hit the loop at different points.
    EXPECT_GT(tally.found_a, 0);
    EXPECT_GT(tally.found_b, 0);
    return tally;
}

std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
}

void print_figure(const std::string& file, const Tally& tally, std::size_t leftovers) {
    if (::testing::Test::HasFailure()) return;
    std::cout << "kills: " << file << ": " << tally.kills << " SIGKILLs during saves ("
              << tally.early_kills << " more before the first), " << tally.saves
              << " saves completed between them; afterwards old/new record " << tally.found_a << "/"
              << tally.found_b << ", torn or lost 0, temporary files left " << leftovers
              << std::endl;
}

TEST(CrashConsistency, SettingsKilledMidSaveHoldOldOrNewRecordAndEveryOtherMember) {
    TempDir temp;
    const fs::path home = temp / "home";
    fs::create_directories(home);
    const fs::path file = home / vellery::SETTINGS_FILE_NAME;

    // Other programs' members around the record, one of them large enough that a save spans
    // several pages.
    Json others = Json::object();
    others["editor"] = {{"theme", "dark"}, {"font_size", 14}};
    others["sync"] = nullptr;
    others["history"] = Json::array();
    for (int i = 0; i < 400; ++i) others["history"].push_back("entry " + std::to_string(i));
    const std::string initial = vellery::render_settings_text(others.dump(), crash::settings_a());
    ASSERT_TRUE(platform::write_file(file, initial));

    const auto a = crash::settings_a();
    const auto b = crash::settings_b();
    auto look = [&]() -> std::optional<Found> {
        auto bytes = platform::read_file(file);
        if (!bytes) {
            ADD_FAILURE() << "settings.json is gone after a kill";
            return std::nullopt;
        }
        const Json value = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded() || !value.is_object()) {
            ADD_FAILURE() << "settings.json does not parse after a kill: " << bytes->size()
                          << " bytes";
            return std::nullopt;
        }
        std::vector<std::string> names;
        for (const auto& [name, member] : value.items()) names.push_back(name);
        if (names != std::vector<std::string>{"editor", "sync", "history"} ||
            value.at("editor") != others.at("editor") ||
            value.at("history") != others.at("history")) {
            ADD_FAILURE() << "the other members changed after a kill";
            return std::nullopt;
        }
        const auto record = vellery::parse_settings_text(*bytes);
        if (record == a) return Found::A;
        if (record == b) return Found::B;
        ADD_FAILURE() << "settings.json holds neither record after a kill";
        return std::nullopt;
    };

    const Tally tally = kill_repeatedly(
        {"settings"}, {{"KIV_HOME", platform::path_text_lossy(home)}}, wanted_kills(), look);
    // A save that found a file it could not read would have kept a copy aside.
    EXPECT_EQ(names_starting(home, "settings.json.bak-"), std::vector<std::string>{});
    print_figure("settings.json", tally, names_starting(home, ".settings.json.tmp-").size());
}

TEST(CrashConsistency, AgentRecordKilledMidWriteIsOldOrNewWhole) {
    TempDir temp;
    const fs::path file = temp / vellery::AGENT_INFO_FILE_NAME;
    const std::string a = crash::info_a();
    const std::string b = crash::info_b();
    ASSERT_TRUE(platform::write_file(file, a));

    auto look = [&]() -> std::optional<Found> {
        auto bytes = platform::read_file(file);
        if (!bytes) {
            ADD_FAILURE() << "info.json is gone after a kill";
            return std::nullopt;
        }
        if (*bytes == a) return Found::A;
        if (*bytes == b) return Found::B;
        ADD_FAILURE() << "info.json holds neither record after a kill: " << bytes->size()
                      << " bytes";
        return std::nullopt;
    };

    const Tally tally =
        kill_repeatedly({"info", platform::path_text_lossy(file)}, {}, wanted_kills(), look);
    print_figure("info.json", tally, names_starting(temp.path(), ".info.json.tmp-").size());
}

}  // namespace
}  // namespace vell::test
