// What the misc plugin does where the desktop toolkit holds the clipboard, as on X11 and
// Wayland: its file lists are the toolkit's "text/uri-list".

#include <gtest/gtest.h>

#include "plugins/misc/tests/files_test_support.h"
#include "plugins/misc/tests/plugin_fixture.h"

namespace quarvel::misc {
namespace {

using shell::InvokeResult;
using shell::Json;
using testing::TempTree;

TEST_F(MiscPluginTest, ClipboardFileListsComeFromTheDesktopsUriList) {
  EXPECT_EQ(call("read_clipboard_file_paths"), InvokeResult(Json::array()));
  TempTree t;
  t.write("a.txt", "a");
  t_.driver->set_clipboard({{"text/plain", "not a list"},
                            {"text/uri-list", "file://" + t.path("a.txt") + "\r\nfile://" +
                                                  t.path("missing") + "\r\n"}});
  EXPECT_EQ(call("read_clipboard_file_paths"), InvokeResult(Json::array({t.path("a.txt")})));
  t_.driver->set_clipboard({{"text/plain", "only text"}});
  EXPECT_EQ(call("read_clipboard_file_paths"), InvokeResult(Json::array()));
}

}  // namespace
}  // namespace quarvel::misc
