#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/support/held_file.hpp"
#include "common/support/named_pipe.hpp"
#include "common/support/temp_dir.hpp"

namespace vell::platform {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct FsFixture : ::testing::Test {
    test::TempDir dir;

    void write(const fs::path& path, std::string_view bytes) {
        ASSERT_TRUE(write_file(path, bytes)) << path;
    }
    std::string read(const fs::path& path) {
        auto bytes = read_file(path);
        EXPECT_TRUE(bytes) << path;
        return bytes.value_or("<unreadable>");
    }
};

using ReplaceRename = FsFixture;

TEST_F(ReplaceRename, ReplacesAnExistingFile) {
    write(dir / "from", "new");
    write(dir / "to", "old and longer");
    ASSERT_TRUE(replace_rename(dir / "from", dir / "to"));
    EXPECT_EQ(read(dir / "to"), "new");
    EXPECT_FALSE(fs::exists(dir / "from"));
}

TEST_F(ReplaceRename, MovesAFileOrDirectoryToAFreeName) {
    write(dir / "file", "x");
    fs::create_directory(dir / "tree");
    write(dir / "tree" / "inner", "y");
    ASSERT_TRUE(replace_rename(dir / "file", dir / "moved-file"));
    ASSERT_TRUE(replace_rename(dir / "tree", dir / "moved-tree"));
    EXPECT_EQ(read(dir / "moved-file"), "x");
    EXPECT_EQ(read(dir / "moved-tree" / "inner"), "y");
}

TEST_F(ReplaceRename, ReplacesAnEmptyDirectoryButNotAFullOne) {
    fs::create_directory(dir / "source");
    write(dir / "source" / "a", "a");
    fs::create_directory(dir / "empty");
    ASSERT_TRUE(replace_rename(dir / "source", dir / "empty"));
    EXPECT_EQ(read(dir / "empty" / "a"), "a");

    fs::create_directory(dir / "source2");
    fs::create_directory(dir / "full");
    write(dir / "full" / "keep", "keep");
    EXPECT_FALSE(replace_rename(dir / "source2", dir / "full"));
    EXPECT_EQ(read(dir / "full" / "keep"), "keep");
    EXPECT_TRUE(fs::is_directory(dir / "source2"));
}

// A reader that has the destination open for a moment (another program looking at a record)
// only delays the replacement; Windows refuses to replace an open file.
TEST_F(ReplaceRename, WaitsForAReaderThatHoldsTheDestinationBriefly) {
    write(dir / "from", "new");
    write(dir / "to", "old");
    std::ifstream reader(dir / "to", std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    std::thread closer([&reader] {
        std::this_thread::sleep_for(200ms);
        reader.close();
    });
    const auto replaced = replace_rename(dir / "from", dir / "to");
    closer.join();
    ASSERT_TRUE(replaced) << error_text(replaced.error());
    EXPECT_EQ(read(dir / "to"), "new");
    EXPECT_FALSE(fs::exists(dir / "from"));
}

// A rename that must not replace: to a free name it moves a file or a directory whole; onto
// anything already there (a file, an empty directory, a dangling link) it fails with file_exists
// and both stay exactly as they were.
TEST_F(ReplaceRename, WithoutReplacingMovesOnlyToAFreeName) {
    const struct {
        const char* name;
        bool directory;          // the source is a directory holding "inner"
        const char* in_the_way;  // "", "file", "directory" or "dangling link"
    } cases[] = {
        {"file to a free name", false, ""},
        {"directory to a free name", true, ""},
        {"file onto a file", false, "file"},
        {"file onto an empty directory", false, "directory"},
        {"directory onto a file", true, "file"},
        {"file onto a dangling link", false, "dangling link"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto from = dir / ("from-" + std::to_string(++n));
        const auto to = dir / ("to-" + std::to_string(n));
        if (c.directory) {
            fs::create_directory(from);
            write(from / "inner", "moved bytes");
        } else {
            write(from, "moved bytes");
        }
        const std::string way = c.in_the_way;
        if (way == "file") write(to, "in the way");
        if (way == "directory") fs::create_directory(to);
        if (way == "dangling link") {
            std::error_code no_links;
            fs::create_symlink(dir / "nowhere", to, no_links);
            if (no_links) continue;  // no links on this system
        }
        const auto renamed = rename_no_replace(from, to);
        const auto moved = c.directory ? to / "inner" : to;
        const auto left = c.directory ? from / "inner" : from;
        if (way.empty()) {
            ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
            EXPECT_EQ(read(moved), "moved bytes");
            EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
            continue;
        }
        ASSERT_FALSE(renamed.has_value());
        EXPECT_EQ(renamed.error(), std::errc::file_exists);
        EXPECT_EQ(read(left), "moved bytes");
        if (way == "file") {
            EXPECT_EQ(read(to), "in the way");
        } else if (way == "directory") {
            EXPECT_TRUE(fs::is_empty(to));
        } else {
            EXPECT_TRUE(fs::is_symlink(to));
        }
    }
}

TEST_F(ReplaceRename, MissingSourceFails) {
    const auto result = replace_rename(dir / "absent", dir / "to");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(error_text(result.error()).empty());
}

using FileIo = FsFixture;

TEST_F(FileIo, WriteThenReadGivesTheSameBytes) {
    const std::string bytes = "bin\0ary\r\n\xFF"s + std::string(200000, 'z');
    for (bool flush : {false, true}) {
        ASSERT_TRUE(write_file(dir / "f", bytes, flush));
        EXPECT_TRUE(read(dir / "f") == bytes);
    }
}

TEST_F(FileIo, WriteTruncatesALongerFile) {
    write(dir / "f", "a much longer content");
    write(dir / "f", "short");
    EXPECT_EQ(read(dir / "f"), "short");
    write(dir / "f", "");
    EXPECT_EQ(read(dir / "f"), "");
}

TEST_F(FileIo, MissingFileOrDirectoryIsAnError) {
    EXPECT_FALSE(read_file(dir / "absent"));
    EXPECT_FALSE(write_file(dir / "no-dir" / "f", "x"));
    EXPECT_FALSE(read_file(dir.path()));  // a directory is not a file to read
}

// A record read must never wait: a named pipe (as a stalled mount behaves) would hold its reader
// until someone writes. Whatever is not a regular file is refused at once, saying what it is.
TEST_F(FileIo, AnythingButARegularFileIsRefusedAtOnceSayingWhatItIs) {
    write(dir / "regular", "x");
    fs::create_directory(dir / "sub");
    const bool have_pipe = test::make_named_pipe(dir / "pipe");
    // Links and devices are asked for on POSIX only: Windows gives links to administrators and
    // has no device file to point one at.
#ifdef _WIN32
    constexpr bool POSIX = false;
#else
    constexpr bool POSIX = true;
#endif
    const auto link = [this](const char* at, const fs::path& target) {
        std::error_code error;
        fs::create_symlink(target, dir / at, error);
        return !error;
    };
    struct Case {
        const char* name;
        const char* entry;  // below the test's directory
        bool made;          // false: this system cannot make it, the case is skipped
        FinalLink link;
        NotRegularFile expected;
        const char* words;
    };
    const Case cases[] = {
        {"directory", "sub", true, FinalLink::Follow, NotRegularFile::Directory, "a directory"},
        {"named pipe", "pipe", have_pipe, FinalLink::Follow, NotRegularFile::Fifo,
         "a named pipe (FIFO)"},
        {"link to a named pipe", "to-pipe", have_pipe && POSIX && link("to-pipe", "pipe"),
         FinalLink::Follow, NotRegularFile::Fifo, "a named pipe (FIFO)"},
        {"link to a device", "to-null", POSIX && link("to-null", "/dev/null"), FinalLink::Follow,
         NotRegularFile::Device, "a device"},
        {"link to a directory", "to-sub", POSIX && link("to-sub", "sub"), FinalLink::Follow,
         NotRegularFile::Directory, "a directory"},
        {"link that is not followed", "to-regular", POSIX && link("to-regular", "regular"),
         FinalLink::Refuse, NotRegularFile::Link, "a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.made) {
            std::cout << "(case not run here: " << c.name << " cannot be made on this system)\n";
            continue;
        }
        std::expected<std::string, std::error_code> read;
        const bool in_time = test::returns_without_a_writer(
            dir / "pipe", 5s, [&] { read = read_file(dir / c.entry, c.link); });
        EXPECT_TRUE(in_time) << "the read waited for a writer";
        ASSERT_FALSE(read.has_value()) << "read " << read->size() << " bytes";
        EXPECT_TRUE(is_not_regular_file(read.error())) << read.error().message();
        EXPECT_EQ(read.error(), not_regular_file_error(c.expected));
        EXPECT_EQ(error_text(read.error()), std::string("not a regular file but ") + c.words);
    }
    // A regular file still reads, whether or not a link at the path would have been followed,
    // and a missing one is not mistaken for an entry of the wrong kind.
    EXPECT_EQ(read_file(dir / "regular", FinalLink::Refuse).value_or("<error>"), "x");
    EXPECT_EQ(read_file(dir / "regular").value_or("<error>"), "x");
    if (POSIX) {
        EXPECT_EQ(read_file(dir / "to-regular").value_or("<error>"), "x");
    }
    EXPECT_FALSE(is_not_regular_file(read_file(dir / "absent").error()));
}

using FileMetadata = FsFixture;

TEST_F(FileMetadata, KindsSizesAndModificationTime) {
    write(dir / "file", "12345");
    fs::create_directory(dir / "sub");
    const auto when = std::chrono::system_clock::now() - 3h;
    fs::last_write_time(dir / "file", std::chrono::file_clock::from_sys(when));

    const auto file = metadata(dir / "file");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind, FileKind::Regular);
    EXPECT_EQ(file->size, 5u);
    EXPECT_LT(std::chrono::abs(file->modified - when), 1s);

    const auto sub = metadata(dir / "sub");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->kind, FileKind::Directory);
    EXPECT_EQ(sub->size, 0u);

    EXPECT_FALSE(metadata(dir / "absent"));
    EXPECT_FALSE(exists_following_links(dir / "absent"));
    EXPECT_TRUE(exists_following_links(dir / "sub"));
}

TEST_F(FileMetadata, LinksAreFollowedOnlyByMetadata) {
    write(dir / "target", "123");
    std::error_code error;
    fs::create_symlink(dir / "target", dir / "link", error);
    if (error) GTEST_SKIP() << "symbolic links unavailable: " << error.message();
    fs::create_symlink(dir / "absent", dir / "dangling");

    const auto followed = metadata(dir / "link");
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->kind, FileKind::Regular);
    EXPECT_EQ(followed->size, 3u);

    const auto itself = symlink_metadata(dir / "link");
    ASSERT_TRUE(itself);
    EXPECT_EQ(itself->kind, FileKind::Symlink);
    EXPECT_EQ(itself->size, 0u);

    EXPECT_FALSE(metadata(dir / "dangling"));
    EXPECT_FALSE(exists_following_links(dir / "dangling"));
    const auto dangling = symlink_metadata(dir / "dangling");
    ASSERT_TRUE(dangling);
    EXPECT_EQ(dangling->kind, FileKind::Symlink);
}

using FinalTarget = FsFixture;

// Where a write through a path lands: at the end of every link on the way, a relative one read
// from the link's own directory; a path that is no link is itself.
TEST_F(FinalTarget, FollowsEveryLinkToTheFileAtItsEnd) {
    fs::create_directories(dir / "dotfiles");
    write(dir / "dotfiles" / "real.json", "{}");
    std::error_code error;
    fs::create_symlink(fs::path("dotfiles") / "real.json", dir / "first", error);
    if (error) GTEST_SKIP() << "symbolic links unavailable: " << error.message();
    fs::create_symlink(dir / "first", dir / "second");
    fs::create_symlink(dir / "second", dir / "third");
    struct Case {
        const char* name;
        fs::path path;
        fs::path expected;
    };
    const Case cases[] = {
        {"a file", dir / "dotfiles" / "real.json", dir / "dotfiles" / "real.json"},
        {"nothing there", dir / "absent", dir / "absent"},
        {"a relative link", dir / "first", dir / "dotfiles" / "real.json"},
        {"a chain of links", dir / "third", dir / "dotfiles" / "real.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = final_target(c.path);
        ASSERT_TRUE(target) << error_text(target.error());
        // On Windows the system names the target in full, which may differ in form only.
        std::error_code same_error;
        EXPECT_TRUE(*target == c.expected || fs::equivalent(*target, c.expected, same_error))
            << *target;
        EXPECT_NE(symlink_metadata(*target).value_or(Metadata{}).kind, FileKind::Symlink);
    }
    fs::create_symlink(dir / "loop-b", dir / "loop-a");
    fs::create_symlink(dir / "loop-a", dir / "loop-b");
    EXPECT_FALSE(final_target(dir / "loop-a"));
}

// Another program may keep others from opening a file (Windows only): a short hold is waited
// for, a longer one fails as "held", which nothing else is.
TEST_F(FileIo, ReadWaitsOutABriefHoldAndNamesALongerOne) {
    const auto missing = read_file(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(is_held_by_another_program(missing.error()));
#ifndef _WIN32
    GTEST_SKIP() << "only Windows lets a program keep others from reading a file";
#endif
    write(dir / "held", "contents");
    {
        const test::HeldFile held(CHILD_HELPER_PATH, dir / "held", HELD_FILE_PATIENCE / 2);
        ASSERT_TRUE(held.holding());
        const auto bytes = read_file(dir / "held");
        ASSERT_TRUE(bytes) << error_text(bytes.error());
        EXPECT_EQ(*bytes, "contents");
    }
    {
        const test::HeldFile held(CHILD_HELPER_PATH, dir / "held", HELD_FILE_PATIENCE * 4);
        ASSERT_TRUE(held.holding());
        const auto bytes = read_file(dir / "held");
        ASSERT_FALSE(bytes);
        EXPECT_TRUE(is_held_by_another_program(bytes.error())) << error_text(bytes.error());
        EXPECT_GE(std::chrono::steady_clock::now() - held.since(), HELD_FILE_PATIENCE);
    }
}

using RemoveTree = FsFixture;

// git leaves its object files read-only; Windows will not delete such a file unless the
// attribute is cleared first.
TEST_F(RemoveTree, TakesReadOnlyFilesAndNestedDirectories) {
    fs::create_directories(dir / "tree" / "objects" / "ab");
    write(dir / "tree" / "HEAD", "ref: refs/heads/main\n");
    write(dir / "tree" / "objects" / "ab" / "cdef", "object");
    fs::permissions(dir / "tree" / "objects" / "ab" / "cdef",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    write(dir / "beside", "kept");

    ASSERT_TRUE(remove_tree(dir / "tree"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_EQ(read(dir / "beside"), "kept");
}

TEST_F(RemoveTree, ASingleFileOrNothingAtAll) {
    write(dir / "file", "x");
    fs::permissions(dir / "file", fs::perms::owner_read);
    ASSERT_TRUE(remove_tree(dir / "file"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "file")));

    EXPECT_TRUE(remove_tree(dir / "absent"));
    EXPECT_TRUE(remove_tree(dir / "absent" / "below"));
}

TEST_F(RemoveTree, LinksGoAsLinks) {
    fs::create_directories(dir / "outside");
    fs::create_directories(dir / "tree");
    write(dir / "outside" / "keep", "keep");
    write(dir / "outside-file", "keep too");
    std::error_code error;
    fs::create_directory_symlink(dir / "outside", dir / "tree" / "to-dir", error);
    if (error || !fs::is_symlink(dir / "tree" / "to-dir")) {
        GTEST_SKIP() << "symbolic links cannot be made here: " << error.message();
    }
    fs::create_symlink(dir / "outside-file", dir / "tree" / "to-file");
    fs::create_directory_symlink(dir / "outside", dir / "top-link");

    ASSERT_TRUE(remove_tree(dir / "tree"));
    ASSERT_TRUE(remove_tree(dir / "top-link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link")));
    EXPECT_EQ(read(dir / "outside" / "keep"), "keep");
    EXPECT_EQ(read(dir / "outside-file"), "keep too");
}

using ReplaceFile = FsFixture;

// Anything already at the name, a dangling link included, makes the creation fail: nothing is
// ever written through a link planted there.
TEST_F(ReplaceFile, NewFileIsCreatedOnlyWhereNothingIs) {
    write(dir / "taken", "before");
    fs::create_directories(dir / "folder");
    ASSERT_TRUE(write_new_file(dir / "fresh", "bytes", std::nullopt));
    EXPECT_EQ(read(dir / "fresh"), "bytes");
    for (const char* name : {"taken", "folder"}) {
        auto again = write_new_file(dir / name, "other", std::nullopt);
        ASSERT_FALSE(again) << name;
        EXPECT_EQ(again.error(), std::errc::file_exists) << name;
    }
    EXPECT_EQ(read(dir / "taken"), "before");

    std::error_code no_links;
    fs::create_symlink(dir / "victim", dir / "dangling", no_links);
    if (no_links) GTEST_SKIP() << "symbolic links unavailable: " << no_links.message();
    fs::create_symlink(dir / "taken", dir / "to-file");
    for (const char* name : {"dangling", "to-file"}) {
        auto planted = write_new_file(dir / name, "other", std::nullopt);
        ASSERT_FALSE(planted) << name;
        EXPECT_EQ(planted.error(), std::errc::file_exists) << name;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "victim")));
    EXPECT_EQ(read(dir / "taken"), "before");
}

TEST_F(ReplaceFile, LinkAtTheTargetIsReplacedNotWrittenThrough) {
    write(dir / "outside", "outside");
    std::error_code no_links;
    fs::create_symlink(dir / "outside", dir / "target", no_links);
    if (no_links) GTEST_SKIP() << "symbolic links unavailable: " << no_links.message();
    ASSERT_TRUE(replace_file(dir / "target", "new"));
    EXPECT_FALSE(fs::is_symlink(dir / "target"));
    EXPECT_EQ(read(dir / "target"), "new");
    EXPECT_EQ(read(dir / "outside"), "outside");
}

// Two replacements of one file at once each use a name of their own: every one succeeds and the
// file ends whole, as one of them wrote it.
TEST_F(ReplaceFile, ConcurrentReplacementsNeverShareATemporaryFile) {
    const std::string a(std::size_t{64} * 1024, 'a');
    const std::string b(std::size_t{64} * 1024, 'b');
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& bytes) {
        for (int i = 0; i < 50; ++i) {
            if (!replace_file(dir / "shared", bytes)) ++failures;
        }
    };
    std::thread first(writer, std::cref(a));
    std::thread second(writer, std::cref(b));
    first.join();
    second.join();
    EXPECT_EQ(failures.load(), 0);
    const auto text = read(dir / "shared");
    EXPECT_TRUE(text == a || text == b);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Leftovers of killed replacements of this target go; anything else, and recent ones (a
// replacement may be running), stay.
TEST_F(ReplaceFile, OldTemporaryFilesOfThisTargetAreRemoved) {
    const auto aged = [&](const fs::path& path, std::chrono::minutes age) {
        write(path, "left");
        fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    };
    aged(dir / ".settings.json.tmp-0123456789abcdef-7", 11min);
    aged(dir / ".settings.json.tmp-fedcba9876543210-0", 11min);
    aged(dir / ".settings.json.tmp-0123456789abcdef-8", 1min);
    aged(dir / ".other.json.tmp-0123456789abcdef-7", 11min);
    aged(dir / ".settings.json.tmp-not-ours", 11min);
    aged(dir / "settings.json.tmp-0123456789abcdef-7", 11min);
    fs::create_directories(dir / ".settings.json.tmp-0123456789abcdef-9");

    ASSERT_TRUE(replace_file(dir / "settings.json", "{}"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{
                         ".other.json.tmp-0123456789abcdef-7",
                         ".settings.json.tmp-0123456789abcdef-8",
                         ".settings.json.tmp-0123456789abcdef-9",
                         ".settings.json.tmp-not-ours",
                         "settings.json",
                         "settings.json.tmp-0123456789abcdef-7",
                     }));
}

TEST_F(ReplaceFile, FailedRenameLeavesTheTargetAndNoTemporaryFile) {
    fs::create_directories(dir / "target" / "inside");
    ASSERT_FALSE(replace_file(dir / "target", "bytes"));
    EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

#ifndef _WIN32
// The mode of the file replaced is kept exactly, even bits the umask would take away; a new file
// takes the mode asked for, or the usual one.
TEST_F(ReplaceFile, ExistingModeIsKeptAndANewFileTakesTheModeAskedFor) {
    using fs::perms;
    const auto mode_of = [&](const char* name) { return fs::status(dir / name).permissions(); };
    write(dir / "shared", "old");
    fs::permissions(dir / "shared", perms::owner_read | perms::owner_write | perms::group_all |
                                        perms::others_read | perms::others_write);
    const auto shared = mode_of("shared");
    write(dir / "readonly", "old");
    fs::permissions(dir / "readonly", perms::owner_read);

    ASSERT_TRUE(replace_file(dir / "shared", "new", perms::owner_read | perms::owner_write));
    ASSERT_TRUE(replace_file(dir / "readonly", "new"));
    ASSERT_TRUE(replace_file(dir / "private", "new", perms::owner_read | perms::owner_write));
    EXPECT_EQ(mode_of("shared"), shared);
    EXPECT_EQ(mode_of("readonly"), perms::owner_read);
    EXPECT_EQ(mode_of("private"), perms::owner_read | perms::owner_write);
    EXPECT_EQ(read(dir / "readonly"), "new");
}

TEST_F(ReplaceFile, PrivateDirectoryIsItsOwnersOnly) {
    ASSERT_TRUE(create_private_directory(dir / "home"));
    EXPECT_EQ(fs::status(dir / "home").permissions(), fs::perms::owner_all);
    fs::permissions(dir / "home", fs::perms::owner_all | fs::perms::group_read);
    ASSERT_TRUE(create_private_directory(dir / "home"));
    EXPECT_EQ(fs::status(dir / "home").permissions(), fs::perms::owner_all | fs::perms::group_read);
    write(dir / "file", "x");
    EXPECT_FALSE(create_private_directory(dir / "file"));
}
#endif

TEST(PathText, Utf8TextRoundTripsThroughPaths) {
    for (std::string text : {"plain", "caf\xC3\xA9/\xF0\x9F\x98\x80", "dir/sub/file.json", ""}) {
        EXPECT_EQ(path_text_strict(path_from_text(text)), text);
        EXPECT_EQ(path_text_lossy(path_from_text(text)), text);
    }
}

#ifndef _WIN32
TEST(PathText, BytesThatAreNotUtf8) {
    const fs::path path(
        std::string("dir/a\xFF"
                    "b"));
    EXPECT_EQ(path_text_strict(path), std::nullopt);
    EXPECT_EQ(path_text_lossy(path),
              "dir/a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(path_text_strict(path_from_text("caf\xC3\xA9")), "caf\xC3\xA9");
    EXPECT_EQ(path_from_text("caf\xC3\xA9").native(), "caf\xC3\xA9");
}
#endif

// What lies below a directory, taken lexically: a name that merely begins like the root's last
// one is elsewhere, and a trailing separator or a "." adds nothing. Case counts where the file
// system counts it.
TEST(PathBelow, NamesThePathBelowTheRootOrNothing) {
    const fs::path root = fs::temp_directory_path() / "agents" / "vintu";
    struct Case {
        const char* name;
        fs::path path;
        std::optional<fs::path> below;
    };
    const Case cases[] = {
        {"a file below", root / "sub" / "n.md", fs::path("sub") / "n.md"},
        {"the root itself", root, fs::path()},
        {"the root with a trailing separator", root / "", fs::path()},
        {"a dot and a way back in", root / "sub" / ".." / "." / "n.md", fs::path("n.md")},
        {"a sibling whose name begins alike", root.parent_path() / "vintu2" / "n.md", std::nullopt},
        {"the parent", root.parent_path(), std::nullopt},
        {"out and back in", root / ".." / "vintu" / "n.md", fs::path("n.md")},
        {"out", root / ".." / "other" / "n.md", std::nullopt},
#ifdef _WIN32
        {"another case", root.parent_path() / "VINTU" / "n.md", fs::path("n.md")},
#else
        {"another case", root.parent_path() / "VINTU" / "n.md", std::nullopt},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(path_below(root, c.path), c.below);
    }
}

}  // namespace
}  // namespace vell::platform
