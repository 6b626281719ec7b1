// The fixtures of real remote failure texts (tests/sync/fixtures/remote_texts) are what their
// index says: every text is indexed once and every indexed text is there, each case says where it
// came from, and the placeholders it lists are the ones its text holds, so that a test reading
// them can trust the index instead of the file names.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "platform/fs.hpp"

namespace vell::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path FOLDER = REMOTE_TEXTS_DIR;

json read_index() {
    const auto text = platform::read_file(FOLDER / "cases.json");
    EXPECT_TRUE(text.has_value()) << "no cases.json in " << FOLDER;
    if (!text) return json::object();
    return json::parse(*text, nullptr, /*allow_exceptions=*/false);
}

TEST(RemoteTextFixtures, IndexNamesEveryTextOnceAndSaysWhereItCameFrom) {
    const auto index = read_index();
    ASSERT_TRUE(index.is_object());
    ASSERT_TRUE(index.contains("cases") && index["cases"].is_array());
    ASSERT_TRUE(index.contains("placeholders") && index["placeholders"].is_object());
    std::set<std::string> names;
    for (const auto& [name, meaning] : index["placeholders"].items()) names.insert(name);

    std::set<std::string> indexed;
    for (const auto& c : index["cases"]) {
        const auto file = c.value("file", "");
        SCOPED_TRACE(file);
        EXPECT_TRUE(indexed.insert(file).second) << "indexed twice";
        for (const char* key : {"server", "operation", "situation", "source", "kind"}) {
            EXPECT_TRUE(c.contains(key) && c[key].is_string() && !c[key].get<std::string>().empty())
                << key;
        }
        const auto operation = c.value("operation", "");
        EXPECT_TRUE(operation == "fetch" || operation == "push" || operation == "clone")
            << operation;
        const auto kind = c.value("kind", "");
        const auto source = c.value("source", "");
        if (kind == "captured") {
            EXPECT_TRUE(source.starts_with("captured from ")) << source;
            EXPECT_TRUE(c.contains("exit_code") && c["exit_code"].is_number_integer() &&
                        c["exit_code"].get<int>() != 0);
        } else {
            EXPECT_EQ(kind, "documented");
            EXPECT_TRUE(source.starts_with("https://")) << source;
        }

        const auto text = platform::read_file(FOLDER / file);
        ASSERT_TRUE(text.has_value()) << "indexed but missing";
        EXPECT_TRUE(!text->empty() && text->back() == '\n');
        std::set<std::string> listed;
        for (const auto& name : c.value("placeholders", json::array())) {
            listed.insert(name.get<std::string>());
        }
        std::set<std::string> held;
        for (const auto& name : names) {
            if (text->find(name) != std::string::npos) held.insert(name);
        }
        EXPECT_EQ(listed, held);
    }

    std::set<std::string> present;
    for (const auto& entry : fs::directory_iterator(FOLDER)) {
        if (entry.path().extension() == ".txt") present.insert(entry.path().filename().string());
    }
    EXPECT_EQ(present, indexed);
}

}  // namespace
}  // namespace vell::test
