// The clipboard filter over a link, which Wine cannot make (see the README).

#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/misc/src/clipboard.h"
#include "plugins/misc/tests/files_test_support.h"

namespace quarvel::misc {
namespace {

namespace fs = std::filesystem;

TEST(ClipboardFilter, KeepsALinkToAFileUnderItsOwnName) {
  testing::TempTree t;
  t.write("two.txt", "2");
  fs::create_symlink(t.path("two.txt"), t.path("link"));
  fs::create_symlink(t.path("gone"), t.path("dangling"));
  const std::vector<std::string> names = {t.path("link"), t.path("dangling"), t.path("two.txt")};
  EXPECT_EQ(filter_clipboard_file_names(names),
            (std::vector<std::string>{t.path("link"), t.path("two.txt")}));
}

}  // namespace
}  // namespace quarvel::misc
