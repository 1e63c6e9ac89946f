#pragma once

// A fresh folder for one test, removed with everything in it when its owner goes. The name
// carries a random suffix and the folder must be new, so parallel runs of the same test never
// share a folder.

#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarvel::common::testing {

class TempDir {
 public:
  // Creates <base>/<prefix>-XXXXXX; `base` is the system's temporary folder unless given.
  explicit TempDir(std::string_view prefix,
                   const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::random_device seed;
    std::mt19937_64 random((std::uint64_t{seed()} << 32) ^ seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
      static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
      std::string name = std::string(prefix) + "-";
      for (int i = 0; i < 8; ++i) name += kDigits[random() % 36];
      std::error_code ec;
      // create_directory answers false, without an error, when the name is taken already.
      if (std::filesystem::create_directory(base / name, ec)) {
        path_ = base / name;
        return;
      }
      if (ec) break;
    }
    throw std::runtime_error("cannot create a temporary folder in " + base.string());
  }
  ~TempDir() {
    namespace fs = std::filesystem;
    // Tests take rights away from folders, and on Windows mark files read-only, which blocks
    // their removal; give the rights back so that everything can go. Links are left alone:
    // their targets may lie outside the folder.
    std::error_code ec, entry_ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    std::vector<fs::path> entries;  // each folder before what it holds
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      entries.push_back(it->path());
      if (it->is_symlink(entry_ec)) continue;
      if (it->is_directory(entry_ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry_ec);
      else if (it->is_regular_file(entry_ec))
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, entry_ec);
    }
    // Each entry is removed once, the deepest first. std::filesystem::remove_all would start
    // over for as long as a folder still lists something: under Wine a file that is still open
    // (shared for deletion) is reported deleted on every try yet stays listed until it is
    // closed, and remove_all then never returns. What cannot go now is left behind.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) fs::remove(*it, entry_ec);
    fs::remove(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

}  // namespace quarvel::common::testing
