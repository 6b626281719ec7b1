// The regression executable's entry: the three tests are handed to the harness by name, so the
// names it lists, filters on and reports are exactly the tests' own.

#include <gtest/gtest.h>

#include "sync_noop/noop_tests.hpp"

namespace {

constexpr const char* SUITE = "sync_noop";

class NamedTest : public testing::Test {
  public:
    explicit NamedTest(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

  private:
    void (*body_)();
};

void register_test(const char* name, void (*body)()) {
    testing::RegisterTest(SUITE, name, nullptr, nullptr, __FILE__, __LINE__,
                          [body]() -> NamedTest* { return new NamedTest(body); });
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    register_test("sync_noop_async_pull_subcommand_is_silent",
                  vell::test::sync_noop_async_pull_subcommand_is_silent);
    register_test("sync_noop_hook_prompt_subcommand_is_silent",
                  vell::test::sync_noop_hook_prompt_subcommand_is_silent);
    register_test("sync_noop_post_commit_does_not_wire_origin",
                  vell::test::sync_noop_post_commit_does_not_wire_origin);
    return RUN_ALL_TESTS();
}
