#include "platform/fs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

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

}  // namespace
}  // namespace vell::platform
