#pragma once
#include <filesystem>

namespace vell::test {

// A fresh, uniquely named directory under the system temporary directory, removed with all its
// contents when the object goes away (pass or fail).
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  private:
    std::filesystem::path path_;
};

}  // namespace vell::test
