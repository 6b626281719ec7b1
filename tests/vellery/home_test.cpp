/*
 * Checks how the home directory is chosen from environment variables, which directories come into
 * being on the way, and which values end in a fatal error. The fixture holds the process-wide lock
 * and starts with the five variables unset; a test sets the ones it needs, calls home_dir or a
 * function for a path below it, and then looks at the returned path, the message and the file
 * system. The two default rules are also called directly, so both are tested on either platform.
 * The segment and display checks work on text alone and need no fixture.
 */
#include "common/vellery/home.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/support/env_guard.hpp"
#include "common/support/files.hpp"
#include "common/support/serial_lock.hpp"
#include "common/support/temp_dir.hpp"
#include "platform/env.hpp"
#include "platform/fatal_error.hpp"
#include "platform/fs.hpp"

namespace vell::vellery {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::write_text;

// Gives the path as UTF-8 for use as a variable's value. It uses ADD_FAILURE because a fatal
// ASSERT cannot be used in a function that returns a value; after a failure the test goes on with
// an empty text.
std::string text_of(const fs::path& path) {
    auto text = platform::path_text_strict(path);
    if (!text) {
        ADD_FAILURE() << "not UTF-8: " << path;
        return {};
    }
    return *text;
}

// The message a FatalError thrown by `call` carries; fails the test when nothing is thrown.
template <typename Call>
std::string fatal_text(Call&& call) {
    // Catches just FatalError. An exception of another type passes through to GoogleTest, which
    // fails the test with it.
    try {
        call();
    } catch (const platform::FatalError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no fatal error";
    return {};
}

// Every variable a home rule reads is pinned for the test, so the machine's own values never
// leak in and the real home is never touched.
struct HomeTest : ::testing::Test {
    // The environment belongs to the whole process, so the lock is held for the entire test. As
    // the first member it outlives the guards below.
    std::unique_lock<std::mutex> lock = test::serial_lock();
    test::TempDir temp;
    // Removed, not set to empty, since the rules tell the two apart. The tests for a missing home
    // set nothing themselves and depend on this starting state.
    EnvGuard kiv_home{"KIV_HOME", std::nullopt};
    EnvGuard local_app_data{"LOCALAPPDATA", std::nullopt};
    EnvGuard user_profile{"USERPROFILE", std::nullopt};
    EnvGuard xdg_data_home{"XDG_DATA_HOME", std::nullopt};
    EnvGuard home_var{"HOME", std::nullopt};

    // No value removes the variable, while an empty string sets it to empty. Static, so that
    // check_default and the capture-free lambdas in the tables can call it without a fixture
    // object.
    static void set(const char* name, const std::optional<std::string>& value) {
        auto done = value ? platform::env_set(name, *value) : platform::env_remove(name);
        ASSERT_TRUE(done.has_value()) << name;
    }
};

// Moves the working directory for a relative home and puts it back whatever happens.
struct WorkingDirGuard {
    // Read by the member initializer, which runs before the constructor's body moves away.
    fs::path previous = fs::current_path();
    explicit WorkingDirGuard(const fs::path& dir) { fs::current_path(dir); }
    ~WorkingDirGuard() { fs::current_path(previous); }
};

TEST_F(HomeTest, KivHomeIsCreatedWithItsParentsAndReturnedUnchanged) {
    // Three levels are missing, so creating just the last one would fail.
    const auto wanted = temp / "a" / "b" / "home";
    set("KIV_HOME", text_of(wanted));
    EXPECT_EQ(home_dir(), wanted);
    EXPECT_TRUE(fs::is_directory(wanted));
}

#ifndef _WIN32
// The home holds the settings and every agent's files: a home vell creates is its owner's alone,
// while the directories above it are made as usual, and an existing home keeps its mode.
TEST_F(HomeTest, HomeVellCreatesIsReadableByItsOwnerOnly) {
    const auto explicit_home = temp / "a" / "home";
    set("KIV_HOME", text_of(explicit_home));
    ASSERT_EQ(home_dir(), explicit_home);
    // Compares the full mode: a single permission bit for the group or others fails it.
    EXPECT_EQ(fs::status(explicit_home).permissions(), fs::perms::owner_all);
    EXPECT_NE(fs::status(temp / "a").permissions(), fs::perms::owner_all);

    set("KIV_HOME", "");
    set("XDG_DATA_HOME", text_of(temp / "data"));
    // The default home goes through the same check as one named by KIV_HOME.
    ASSERT_EQ(home_dir(), temp / "data" / "kiv");
    EXPECT_EQ(fs::status(temp / "data" / "kiv").permissions(), fs::perms::owner_all);

    fs::create_directories(temp / "mine");
    // Sets the mode exactly, whatever the process's umask. The group's read bit would vanish if
    // the owner-only mode were also applied to a home that already exists.
    fs::permissions(temp / "mine", fs::perms::owner_all | fs::perms::group_read);
    set("KIV_HOME", text_of(temp / "mine"));
    ASSERT_EQ(home_dir(), temp / "mine");
    EXPECT_EQ(fs::status(temp / "mine").permissions(),
              fs::perms::owner_all | fs::perms::group_read);
}
#endif

TEST_F(HomeTest, EmptyKivHomeFallsBackToTheDefault) {
    set("KIV_HOME", "");
    set("LOCALAPPDATA", text_of(temp / "local"));
    set("XDG_DATA_HOME", text_of(temp / "data"));
#ifdef _WIN32
    // Both platforms' variables are set above, to different directories, so reading the wrong one
    // gives a different path.
    const auto expected = temp / "local" / "kiv";
#else
    const auto expected = temp / "data" / "kiv";
#endif
    EXPECT_EQ(home_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
}

TEST_F(HomeTest, EveryCallReadsTheEnvironmentAfresh) {
    set("KIV_HOME", text_of(temp / "first"));
    // The second value is set only after this call, so a home remembered from the first call would
    // make both results equal.
    const auto first = home_dir();
    set("KIV_HOME", text_of(temp / "second"));
    const auto second = home_dir();
    EXPECT_EQ(first, temp / "first");
    EXPECT_EQ(second, temp / "second");
    // A path below the home must follow the new value as well.
    EXPECT_EQ(tracked_dir(), temp / "second" / "psyches" / "tracked");
}

TEST_F(HomeTest, ConcurrentResolutionOfAMissingHomeSucceedsEverywhere) {
    for (int round = 0; round < 20; ++round) {
        // A new path in each round, because the race exists only while the directories are
        // missing. The eight threads then compete to create the same levels, from the round's
        // directory down to psyches/tracked.
        const auto wanted = temp / ("r" + std::to_string(round)) / "a" / "b" / "c";
        set("KIV_HOME", text_of(wanted));
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&failures] {
                // An exception that leaves a thread's function ends the whole process, so failures
                // are counted here and checked after the join.
                try {
                    (void)tracked_dir();
                } catch (const platform::FatalError&) {
                    ++failures;
                }
            });
        }
        // Joining comes before the count is read and before the next round changes KIV_HOME, as
        // the environment must not change while other threads read it.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0) << "round " << round;
        EXPECT_TRUE(fs::is_directory(wanted / "psyches" / "tracked"));
    }
}

TEST_F(HomeTest, AnyEntryAtTheHomePathCountsAsExisting) {
    write_text(temp / "file", "x");
    set("KIV_HOME", text_of(temp / "file"));
    // home_dir does not insist on a directory: the file's path is returned and the file stays as
    // it was.
    EXPECT_EQ(home_dir(), temp / "file");
    EXPECT_TRUE(fs::is_regular_file(temp / "file"));
}

struct DefaultCase {
    const char* name;
    std::optional<std::string> first;   // LOCALAPPDATA or XDG_DATA_HOME, below temp
    std::optional<std::string> second;  // USERPROFILE or HOME, below temp
    std::optional<fs::path> expected;   // below temp; nothing: the fatal error
    // Needed for an empty USERPROFILE, whose result is built on nothing and so is not below temp.
    bool expected_relative = false;     // the expected path is taken as is, not below temp
};

// Values are relative to the test's directory unless empty.
std::optional<std::string> below(const test::TempDir& temp, const std::optional<std::string>& v) {
    // Missing and empty values pass through unchanged so that a row can test either. Joining an
    // empty text to temp would give temp itself and lose the empty case.
    if (!v || v->empty()) return v;
    return text_of(temp / *v);
}

// Calls the rule itself and not home_dir, which lets the Windows rule run on POSIX and the other
// way round. The paths are compared as values; no directory is expected to exist.
void check_default(HomeTest& t, const char* first_var, const char* second_var, fs::path (*rule)(),
                   std::string_view missing_message, const DefaultCase& c) {
    SCOPED_TRACE(c.name);
    HomeTest::set(first_var, below(t.temp, c.first));
    HomeTest::set(second_var, below(t.temp, c.second));
    if (!c.expected) {
        // The cause after the colon is "not present" even when the variable was set but empty, as
        // in the row for an empty HOME.
        EXPECT_EQ(fatal_text(rule),
                  std::string(missing_message) + ": " +
                      std::string(platform::describe(platform::EnvError::NotPresent)));
        return;
    }
    EXPECT_EQ(rule(), c.expected_relative ? *c.expected : t.temp / *c.expected);
}

TEST_F(HomeTest, WindowsDefaultIsLocalAppDataThenUserProfile) {
    // An empty LOCALAPPDATA falls through to USERPROFILE: "" and "U" give U/AppData/Local/kiv
    // below temp. An empty USERPROFILE does not count as missing and yields the relative path
    // AppData/Local/kiv.
    const DefaultCase cases[] = {
        {"LOCALAPPDATA wins", "L", "U", fs::path("L") / "kiv"},
        {"empty LOCALAPPDATA", "", "U", fs::path("U") / "AppData" / "Local" / "kiv"},
        {"no LOCALAPPDATA", std::nullopt, "U", fs::path("U") / "AppData" / "Local" / "kiv"},
        {"empty USERPROFILE is taken as given", std::nullopt, "",
         fs::path("AppData") / "Local" / "kiv", true},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"empty LOCALAPPDATA and no USERPROFILE", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        check_default(*this, "LOCALAPPDATA", "USERPROFILE", &windows_default_home,
                      MSG_NO_WINDOWS_HOME, c);
    }
}

TEST_F(HomeTest, PosixDefaultIsXdgDataHomeThenHome) {
    // Differs from the Windows rule in its second variable: an empty HOME ends in the fatal error,
    // where an empty USERPROFILE is accepted.
    const DefaultCase cases[] = {
        {"XDG_DATA_HOME wins", "X", "H", fs::path("X") / "kiv"},
        {"empty XDG_DATA_HOME", "", "H", fs::path("H") / ".local" / "share" / "kiv"},
        {"no XDG_DATA_HOME", std::nullopt, "H", fs::path("H") / ".local" / "share" / "kiv"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"empty HOME counts as missing", std::nullopt, "", std::nullopt},
    };
    for (const auto& c : cases) {
        check_default(*this, "XDG_DATA_HOME", "HOME", &posix_default_home, MSG_NO_POSIX_HOME, c);
    }
}

#ifndef _WIN32
TEST_F(HomeTest, PosixHomeIsCreatedAndNonUnicodeValuesAreSkipped) {
    set("XDG_DATA_HOME", "\xff\xfe");
    set("HOME", text_of(temp / "h"));
    const auto expected = temp / "h" / ".local" / "share" / "kiv";
    // A value that is not UTF-8 is passed over like a missing one, so the rule goes on to HOME
    // instead of failing.
    EXPECT_EQ(home_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));

    set("KIV_HOME", "\xff");
    // The same holds for KIV_HOME itself: the default applies, and that home already exists from
    // the call above.
    EXPECT_EQ(home_dir(), expected);
}

TEST_F(HomeTest, NoPosixHomeIsFatal) {
    const std::string text = fatal_text([] { home_dir(); });
    // Checks just the start, because the text after the colon names the cause.
    EXPECT_TRUE(text.starts_with(std::string(MSG_NO_POSIX_HOME) + ": ")) << text;
}
#else
// The Windows build resolves its home by the Windows rule, fatal error included.
TEST_F(HomeTest, NoWindowsHomeIsFatal) {
    const std::string text = fatal_text([] { home_dir(); });
    EXPECT_TRUE(text.starts_with(std::string(MSG_NO_WINDOWS_HOME) + ": ")) << text;
}
#endif

TEST_F(HomeTest, FailureToCreateADirectoryIsFatalWithItsOwnMessage) {
    // A regular file standing where a parent directory is needed makes creation fail on either
    // platform.
    write_text(temp / "file", "x");
    struct Case {
        const char* name;
        // Receives temp as an argument because a lambda with captures could not be stored in this
        // function pointer.
        bool (*prepare)(const fs::path& temp);  // false: the case cannot be set up here
        void (*call)();
        std::string_view message;
    };
    const Case cases[] = {
        {"KIV_HOME below a file",
         [](const fs::path& t) {
             HomeTest::set("KIV_HOME", text_of(t / "file" / "home"));
             return true;
         },
         [] { home_dir(); }, MSG_CREATE_KIV_HOME},
        {"default home below a file",
         [](const fs::path& t) {
             // The rows run in order and share one environment, so the value left by the row
             // before must be removed; otherwise KIV_HOME would win and the default would never be
             // tried.
             HomeTest::set("KIV_HOME", std::nullopt);
             HomeTest::set("LOCALAPPDATA", text_of(t / "file"));
             HomeTest::set("XDG_DATA_HOME", text_of(t / "file"));
             return true;
         },
         [] { home_dir(); }, MSG_CREATE_DEFAULT_HOME},
        {"psyches is a file",
         [](const fs::path& t) {
             fs::create_directories(t / "h1");
             // The home itself is fine here. The failure arises one level further down, which is
             // why the message is that of the tracked directory.
             write_text(t / "h1" / "psyches", "x");
             HomeTest::set("KIV_HOME", text_of(t / "h1"));
             return true;
         },
         [] { tracked_dir(); }, MSG_CREATE_TRACKED},
        {"vellery is a dangling link",
         [](const fs::path& t) {
             fs::create_directories(t / "h2");
             std::error_code no_links;
             // The name is taken but leads nowhere, so it is neither an existing directory nor a
             // free place to create one.
             fs::create_symlink(t / "nowhere", t / "h2" / "vellery", no_links);
             HomeTest::set("KIV_HOME", text_of(t / "h2"));
             return !no_links;
         },
         [] { vellery_dir(); }, MSG_CREATE_VELLERY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.prepare(temp.path())) {
            std::cout << "case \"" << c.name << "\" not run: no symbolic links here\n";
            continue;
        }
        const std::string text = fatal_text(c.call);
        EXPECT_TRUE(text.starts_with(std::string(c.message) + ": ")) << text;
        // The 2 stands for the colon and the space, so at least one character of the cause must
        // follow them.
        EXPECT_GT(text.size(), c.message.size() + 2) << "the cause is missing";
    }
}

TEST_F(HomeTest, WorktreePathsCreateOnlyTheStoreRoot) {
    const auto home = temp / "home";
    set("KIV_HOME", text_of(home));
    const auto tracked = home / "psyches" / "tracked";

    // Asking for a worktree's path creates the store down to "tracked" and stops there: neither
    // "agents" nor the agent's own directory appears.
    EXPECT_EQ(agent_worktree_dir("vintu"), tracked / "agents" / "vintu");
    EXPECT_TRUE(fs::is_directory(tracked));
    EXPECT_FALSE(fs::exists(tracked / "agents"));

    EXPECT_EQ(project_worktree_dir("web"), tracked / "projects" / "web");
    EXPECT_FALSE(fs::exists(tracked / "projects"));
    EXPECT_FALSE(fs::exists(home / "vellery"));
}

TEST_F(HomeTest, LegacyInfoPathCreatesOnlyTheVelleryDirectory) {
    const auto home = temp / "home";
    set("KIV_HOME", text_of(home));
    // The path is returned although no such record exists. Only its "vellery" parent is made, and
    // the psyches store is left alone.
    EXPECT_EQ(legacy_info_path("vintu"), home / "vellery" / "vintu" / "info.json");
    EXPECT_TRUE(fs::is_directory(home / "vellery"));
    EXPECT_FALSE(fs::exists(home / "vellery" / "vintu"));
    EXPECT_FALSE(fs::exists(home / "psyches"));
}

TEST(KivHomeSegment, ANameEndingInASpaceOrADotIsFoundAndNamed) {
    struct Case {
        const char* text;
        std::optional<std::string_view> expected;
    };
    // Both slashes separate names on either platform, so "a/b \c" yields "b ". The names "." and
    // ".." are exempt, but "..." is not. A space or dot inside a name is fine, as in "my home" and
    // "kiv.d"; it counts only at the end of a segment.
    const Case cases[] = {
        {"C:\\kiv ", "kiv "},
        {"C:\\Users\\ann\\kiv.", "kiv."},
        {"C:\\odd \\kiv", "odd "},
        {"/home/ann/odd./kiv", "odd."},
        {"a/b \\c", "b "},
        {"kiv/ ", " "},
        {"kiv/...", "..."},
        {"kiv\t", std::nullopt},  // only a space counts, not other white space
        {".\\kiv", std::nullopt},
        {"..\\..\\kiv", std::nullopt},
        {"./kiv/../home", std::nullopt},
        {"C:\\kiv\\", std::nullopt},
        {"\\\\?\\C:\\kiv", std::nullopt},
        {"C:\\my home\\kiv.d\\x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(segment_ending_in_space_or_dot(c.text), c.expected);
    }
}

#ifdef _WIN32
TEST_F(HomeTest, KivHomeWithANameEndingInASpaceIsRefusedAndNothingIsCreated) {
    set("KIV_HOME", text_of(temp / "odd ") + "\\kiv");
    const std::string text = fatal_text([] { home_dir(); });
    // rfind from position 0 can match only at the start, so this is a prefix test. The message
    // quotes the offending segment, not the whole path.
    EXPECT_EQ(text.rfind(std::string(MSG_KIV_HOME_SEGMENT) + ": \"odd \"", 0), 0u) << text;
    EXPECT_FALSE(fs::exists(temp / "odd")) << "Windows would have made \"odd\" of it";
}
#else
// Outside Windows such a name is kept as given, and a home already there keeps working.
TEST_F(HomeTest, KivHomeWithANameEndingInASpaceIsAnOrdinaryHomeOutsideWindows) {
    set("KIV_HOME", text_of(temp / "odd " / "kiv."));
    // Both segments, "odd " and "kiv.", would be refused on Windows. Here they must reach the file
    // system with the last character intact.
    EXPECT_EQ(home_dir(), temp / "odd " / "kiv.");
    EXPECT_TRUE(fs::is_directory(temp / "odd " / "kiv."));
}
#endif

// A "~" nobody expanded, a control character or a relative path (a store of its own in every
// working directory) is never a home anyone meant: refused with the value named (escaped, so the
// message stays one line), before anything is created.
TEST_F(HomeTest, KivHomeThatNobodyCouldHaveMeantIsRefusedAndNothingIsCreated) {
    // The order of the checks shows in the rows: "~/kiv" is relative too but gets the tilde
    // message, and "kiv" with a line feed gets the control message. In the quoted value a control
    // character becomes \x and two hex digits, so a line feed reads \x0a, and a backslash is
    // doubled.
    const struct {
        const char* value;
        std::string_view message;
        const char* named;
    } cases[] = {
        {"~/kiv", MSG_KIV_HOME_TILDE, "\"~/kiv\""},
        {"~", MSG_KIV_HOME_TILDE, "\"~\""},
        {"kiv\n", MSG_KIV_HOME_CONTROL, "\"kiv\\x0a\""},
        {"k\x1b]0;title\x07iv", MSG_KIV_HOME_CONTROL, "\"k\\x1b]0;title\\x07iv\""},
        {"kiv\t", MSG_KIV_HOME_CONTROL, "\"kiv\\x09\""},
        {"rel/home", MSG_KIV_HOME_RELATIVE, "\"rel/home\""},
        {".", MSG_KIV_HOME_RELATIVE, "\".\""},
        {"./.kiv", MSG_KIV_HOME_RELATIVE, "\"./.kiv\""},
        {"-home", MSG_KIV_HOME_RELATIVE, "\"-home\""},
        // Rooted or on a drive, but relative on Windows and everywhere else alike.
        {"C:kiv", MSG_KIV_HOME_RELATIVE, "\"C:kiv\""},
        {"\\kiv", MSG_KIV_HOME_RELATIVE, "\"\\\\kiv\""},
    };
    // Makes the empty temp the working directory, so a home created from a relative value would
    // land there and fail the is_empty check. As a local it is undone before the fixture removes
    // temp.
    const WorkingDirGuard in_temp(temp.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        set("KIV_HOME", c.value);
        const std::string text = fatal_text([] { home_dir(); });
        // Compares the whole message, so nothing may follow the quoted value.
        EXPECT_EQ(text, std::string(c.message) + ": " + c.named);
        EXPECT_TRUE(fs::is_empty(temp.path())) << "a home was made of it";
    }
}

// Only a leading "~" is refused: one inside a name is an ordinary character.
TEST_F(HomeTest, KivHomeWithATildeInsideANameIsAnOrdinaryHome) {
    set("KIV_HOME", text_of(temp / "a~b" / "~kiv"));
    // The last segment starts with "~", but the value as a whole starts with temp's path, and that
    // is what counts.
    EXPECT_EQ(home_dir(), temp / "a~b" / "~kiv");
    EXPECT_TRUE(fs::is_directory(temp / "a~b" / "~kiv"));
}

TEST(DisplayPath, UsesForwardSlashesWithoutTheExtendedPrefix) {
    struct Case {
        const char* name;
        fs::path path;
        const char* expected;
    };
    const Case cases[] = {
        {"extended-length drive path", fs::path("\\\\?\\C:\\a\\b"), "C:/a/b"},
        {"relative with backslash", fs::path("a\\b"), "a/b"},
        {"shorter than four", fs::path("\\\\?"), "//?"},
        {"only the prefix", fs::path("\\\\?\\"), ""},
        {"prefix not at the start", fs::path("x\\\\?\\y"), "x//?/y"},
        {"forward slashes untouched", fs::path("a/b/c"), "a/b/c"},
        {"empty", fs::path(), ""},
#ifndef _WIN32
        {"invalid UTF-8 becomes U+FFFD",
         fs::path("a\xff"
                  "b"),
         "a\xEF\xBF\xBD"
         "b"},
#endif
    };
    for (const auto& c : cases) {
        EXPECT_EQ(display_path(c.path), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace vell::vellery
