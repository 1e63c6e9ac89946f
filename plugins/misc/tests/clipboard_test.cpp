// Clipboard file lists: the URI lists a desktop clipboard offers, and the filter over them.

#include "plugins/misc/src/clipboard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "plugins/misc/tests/files_test_support.h"

namespace quarvel::misc {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// A file URI counts as local when its host is empty or localhost, and the scheme matches in any
// case. Lines may end in CRLF or LF. The last entry fixes an order: the fragment is cut at the raw
// "#" before %23 is decoded, or "/tmp/d#e.txt" would lose its end.
TEST(ClipboardUriList, KeepsThisMachinesFileUrisDecoded) {
  const std::string list =
      "# a comment\r\n"
      "file:///tmp/a%20b.txt\r\n"
      "file://localhost/tmp/c\r\n"
      "file://other-host/tmp/remote\r\n"
      "https://example.invalid/x\r\n"
      "FILE:///tmp/%F0%9F%98%80.png\n"
      "\n"
      "file:///tmp/d%23e.txt#fragment\n";
  EXPECT_EQ(file_names_from_uri_list(list),
            (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c", "/tmp/\xF0\x9F\x98\x80.png",
                                      "/tmp/d#e.txt"}));
  // A file manager's copied-files target starts with what it did.
  EXPECT_EQ(file_names_from_uri_list("copy\nfile:///x/y"), std::vector<std::string>{"/x/y"});
  EXPECT_TRUE(file_names_from_uri_list("just some text").empty());
}

// Of five names two remain: the folder, the missing file and the second two.txt drop out. The
// order is that of first appearance, not sorted, so two.txt stays ahead of one.txt.
TEST(ClipboardFilter, KeepsExistingFilesOnceInOrder) {
  TempTree t;
  t.write("one.txt", "1");
  t.write("two.txt", "2");
  t.write("folder/inside.txt", "x");
  const std::vector<std::string> names = {t.path("two.txt"), t.path("folder"), t.path("gone"),
                                          t.path("one.txt"), t.path("two.txt")};
  EXPECT_EQ(filter_clipboard_file_names(names),
            (std::vector<std::string>{t.path("two.txt"), t.path("one.txt")}));
  EXPECT_TRUE(filter_clipboard_file_names({}).empty());
}

}  // namespace
}  // namespace quarvel::misc
