#include "common/support/temp_dir.hpp"

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vell::test {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device entropy;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto name =
            "vell-test-" + std::to_string(entropy()) + "-" + std::to_string(counter.fetch_add(1));
        auto candidate = base / name;
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            // Canonical, so paths the tests build compare equal to the ones git reports.
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    std::error_code error;
    // Make read-only leftovers removable first: tests may take write permission away, and git
    // leaves its object files read-only, which Windows will not delete.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_symlink(error)) continue;
        const auto wanted = it->is_directory(error) ? std::filesystem::perms::owner_all
                                                    : std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write;
        std::error_code ignored;
        std::filesystem::permissions(it->path(), wanted, std::filesystem::perm_options::add,
                                     ignored);
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(path_, error);
}

}  // namespace vell::test
