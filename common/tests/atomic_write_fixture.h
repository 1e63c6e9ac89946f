#pragma once

// A folder for one atomic-write test, with helpers to read a file and list the folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "platform/path_text.h"

namespace quarvel::common {

namespace fs = std::filesystem;

class AtomicWrite : public ::testing::Test {
 protected:
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> names(const fs::path& d) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d))
      out.push_back(platform::utf8_from_path(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir temp_{"qv-atomic"};
  const fs::path dir_ = temp_.path();
};

}  // namespace quarvel::common
