#pragma once

// A fresh folder for one test, removed with everything in it when its owner goes. The name is
// made unique by mkdtemp, so parallel runs of the same test never share a folder.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace quarvel::common::testing {

class TempDir {
 public:
  // Creates <base>/<prefix>-XXXXXX; `base` is the system's temporary folder unless given.
  explicit TempDir(std::string_view prefix,
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot create a temporary folder in " + base.string());
    path_ = pattern;
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    // Tests take rights away from folders; give them back so that everything can go.
    std::error_code ec, entry_ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry_ec);
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

}  // namespace quarvel::common::testing
