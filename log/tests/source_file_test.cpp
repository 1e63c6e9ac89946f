#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

namespace quarvel::log {
namespace {

// Records name the source file from the top of the tree, however the compiler was given it.
TEST(SourceFileDisplay, NamesTheFileFromTheTopOfTheTree) {
  const std::string root = QUARVEL_TEST_SOURCE_DIR;
  struct Case {
    std::string given;
    std::string shown;
  };
  const Case cases[] = {
      {root + "shell/app.cpp", "shell/app.cpp"},
      {"../../shell/app.cpp", "shell/app.cpp"},
      // Sources of a unity batch, with and without a compiler cache in front of the compiler.
      {"shell/CMakeFiles/quarvel_shell.dir/Unity/../../../../../../shell/app.cpp", "shell/app.cpp"},
      {root + "build/test/shell/CMakeFiles/quarvel_shell.dir/Unity/../../../../../../shell/app.cpp",
       "shell/app.cpp"},
      {"/work/build/test/include-roots/public/quarvel_shell/shell/app.h", "shell/app.h"},
      {"include-roots/private/quarvel_misc/plugins/misc/src/watch.h", "plugins/misc/src/watch.h"},
      {"include-roots/testing/shared/common/testing/temp_dir.h", "common/testing/temp_dir.h"},
      {"/usr/include/c++/12/bits/shared_ptr.h", "/usr/include/c++/12/bits/shared_ptr.h"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_file_display(c.given), c.shown) << c.given;
}

}  // namespace
}  // namespace quarvel::log
