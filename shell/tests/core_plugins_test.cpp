// The shell's own app, path, resources and image plugins, reached as a page reaches them.
#include "shell/core_plugins/core_plugins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "shell/core_plugins/path_texts.h"
#include "shell/core_plugins/resources.h"
#include "shell/tests/core_plugins_fixture.h"

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;
using testing::CorePlugins;

// A 2x1 PNG: one opaque red pixel, one half-transparent blue one.
const std::vector<std::uint8_t> kPng = {
    137, 80,  78,  71,  13,  10,  26,  10, 0,   0,   0,   13,  73, 72,  68,  82, 0,   0,
    0,   2,   0,   0,   0,   1,   8,   6,  0,   0,   0,   244, 34, 127, 138, 0,  0,   0,
    14,  73,  68,  65,  84,  120, 156, 99, 248, 207, 192, 0,   66, 13,  0,   15, 122, 3,
    126, 119, 233, 127, 151, 0,   0,   0,  0,   73,  69,  78,  68, 174, 66,  96, 130};
// What kPng decodes to, four bytes a pixel in the order red, green, blue, alpha: 255, 0, 0, 255 is
// the opaque red one and 0, 0, 255, 128 the half-transparent blue one.
const std::vector<std::uint8_t> kPngPixels = {255, 0, 0, 255, 0, 0, 255, 128};

// The expected facts are read from the running application's configuration, so the test still
// holds when the fixture's configuration changes.
TEST_F(CorePlugins, AppAnswersTheApplicationsFacts) {
  const auto& config = t.handle().config();
  EXPECT_EQ(ok("plugin:app|version"), config.version);
  EXPECT_EQ(ok("plugin:app|name"), config.product_name);
  EXPECT_EQ(ok("plugin:app|identifier"), config.identifier);
  EXPECT_EQ(ok("plugin:app|shell_version"), std::string(core::shell_version()));
  // Guards the comparison above, which two empty texts would pass as well.
  EXPECT_FALSE(std::string(core::shell_version()).empty());
  EXPECT_EQ(ok("plugin:app|bundle_type"), Json(nullptr));
  EXPECT_EQ(ok("plugin:app|supports_multiple_windows"), true);
  // Not answered by the plugin: left to the shell's own text.
  EXPECT_EQ(error("plugin:app|app_hide"), "Command app_hide not found");
}

// The texts under both systems' rules, wherever the tests run.
TEST(PathTexts, AreJoinedAndTakenApartLexicallyUnderEachSystemsRules) {
  using core::PathRules;
  constexpr auto posix = PathRules::posix;
  constexpr auto windows = PathRules::windows;
  // `args` holds the parts in order for join and resolve, one path for normalize, dirname and
  // extname, and for basename a path with, if wanted, the ending to cut off.
  struct Case {
    PathRules rules;
    const char* command;
    std::vector<std::string> args;
    std::optional<std::string> answer;  // none: an error
  };
  // Join puts `a`, `b/`, `../c`, an empty part and `./d` together, and the `..` takes `b` away,
  // which leaves a/c/d. To join, `/b` after `/a` is one more part and gives /a/b, but resolve
  // starts afresh at an absolute part, so `/x`, `y`, `/z`, `w/..` gives /z. Normalize keeps a
  // trailing separator, and it keeps a leading `..` in a relative path but drops it at a root, as
  // `/../..` gives `/`.
  const Case cases[] = {
      {posix, "join", {"a", "b/", "../c", "", "./d"}, "a/c/d"},
      {posix, "join", {"/a", "/b"}, "/a/b"},
      {posix, "join", {}, "."},
      {posix, "join", {"a", ".."}, "."},
      {posix, "normalize", {"/a//b/./c/../"}, "/a/b/"},
      {posix, "normalize", {"/../.."}, "/"},
      {posix, "normalize", {"../a/../../b"}, "../../b"},
      {posix, "normalize", {""}, "."},
      {posix, "normalize", {"a\\b/../c"}, "c"},  // a backslash is a name's letter
      {posix, "resolve", {"/x", "y", "/z", "w/.."}, "/z"},
      {posix, "resolve", {"/x/y/", "../q"}, "/x/q"},
      {posix, "resolve", {"q"}, "/work/q"},
      {posix, "dirname", {"/a/b/c.txt"}, "/a/b"},
      {posix, "dirname", {"/a/b/"}, "/a"},
      {posix, "dirname", {"/a"}, "/"},
      {posix, "dirname", {"a"}, "."},
      {posix, "dirname", {"/"}, std::nullopt},
      {posix, "extname", {"/a/b.tar.gz"}, "gz"},
      {posix, "extname", {"/a/.profile"}, std::nullopt},
      {posix, "extname", {"/a.d/b"}, std::nullopt},
      {posix, "basename", {"/a/b.txt"}, "b.txt"},
      {posix, "basename", {"/a/b.txt/", ".txt"}, "b"},
      {posix, "basename", {"/a/.txt", ".txt"}, ".txt"},
      {posix, "basename", {"/"}, std::nullopt},
      {posix, "basename", {"C:\\a\\b.txt"}, "C:\\a\\b.txt"},

      {windows, "join", {"C:\\a", "b/", "..\\c", "", ".\\d"}, "C:\\a\\c\\d"},
      {windows, "join", {"a", ".."}, "."},
      {windows, "join", {"\\\\srv\\share", "x"}, "\\\\srv\\share\\x"},
      {windows, "normalize", {"C:/a//b/./c/../"}, "C:\\a\\b\\"},
      {windows, "normalize", {"C:\\..\\.."}, "C:\\"},
      {windows, "normalize", {"C:..\\a"}, "C:..\\a"},  // relative to the drive's folder
      {windows, "normalize", {"\\\\srv\\share\\..\\x"}, "\\\\srv\\share\\x"},
      {windows, "normalize", {"/a/../b"}, "\\b"},
      {windows, "resolve", {"C:\\x", "y", "D:\\z", "w\\.."}, "D:\\z"},
      {windows, "resolve", {"C:\\x\\y", "\\q"}, "C:\\q"},  // the root of the same drive
      {windows, "resolve", {"D:\\x", "C:y"}, "C:\\work\\y"},
      {windows, "resolve", {"q"}, "C:\\work\\q"},
      {windows, "resolve", {"\\\\srv\\share\\a", "..\\..\\b"}, "\\\\srv\\share\\b"},
      {windows, "dirname", {"C:\\a\\b.txt"}, "C:\\a"},
      {windows, "dirname", {"C:\\a\\"}, "C:\\"},
      {windows, "dirname", {"C:/a"}, "C:/"},
      {windows, "dirname", {"C:a"}, "C:"},
      {windows, "dirname", {"C:\\"}, std::nullopt},
      {windows, "dirname", {"\\\\srv\\share\\a"}, "\\\\srv\\share\\"},
      {windows, "dirname", {"\\\\srv\\share"}, std::nullopt},
      {windows, "extname", {"C:\\a.d\\b"}, std::nullopt},
      {windows, "extname", {"C:\\a\\b.TXT"}, "TXT"},
      {windows, "basename", {"C:\\a\\b.txt", ".txt"}, "b"},
      {windows, "basename", {"C:/a/b/"}, "b"},
      {windows, "basename", {"C:\\"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Many rows share a command, so the trace names the rules and the arguments as well.
    const std::string where = std::string(c.rules == posix ? "posix " : "windows ") + c.command +
                              " " + ::testing::PrintToString(c.args);
    SCOPED_TRACE(where);
    // A fixed working folder keeps the answers independent of where the tests run. It also
    // supplies the start for a path that names a drive without a root: `C:y` after `D:\x` cannot
    // build on the other drive, so it becomes C:\work\y.
    const std::string cwd = c.rules == posix ? "/work" : "C:\\work";
    const std::string command = c.command;
    // Commands that take a single path use this. The one row without arguments is a join, which is
    // handed the whole list instead.
    const std::string first = c.args.empty() ? "" : c.args[0];
    Result<std::string> got;
    // The last branch treats whatever name is left as basename, so a row with a new command needs
    // a branch of its own. Basename gets an ending only if the row has a second argument, and an
    // ending that is the whole name is kept: `/a/.txt` with `.txt` stays `.txt`.
    if (command == "join")
      got = core::path_join(c.args, c.rules);
    else if (command == "normalize")
      got = core::path_normalize(first, c.rules);
    else if (command == "resolve")
      got = core::path_resolve(c.args, cwd, c.rules);
    else if (command == "dirname")
      got = core::path_dirname(first, c.rules);
    else if (command == "extname")
      got = core::path_extname(first, c.rules);
    else
      got = core::path_basename(first, c.args.size() > 1 ? std::optional(c.args[1]) : std::nullopt,
                                c.rules);
    // Whole results are compared, so an unexpected error shows up as a mismatch and is not
    // dereferenced.
    if (c.answer) {
      EXPECT_EQ(got, Result<std::string>(*c.answer));
    } else {
      EXPECT_FALSE(got) << *got;
    }
  }
}

// The commands answer under the rules of the system the program runs on.
TEST_F(CorePlugins, PathTextsFollowThisSystemsRules) {
  // The expected texts are put together from this system's separator and root, so the same checks
  // run on both systems. The table above has already covered the rules of the system that is not
  // running.
  const bool windows = common::native_path_rules() == common::PathRules::windows;
  const std::string sep = windows ? "\\" : "/";
  const std::string root = windows ? "C:\\" : "/";
  // The parts are written with `/` on both systems. Windows takes it as a separator too, and its
  // answer is still expected with a backslash.
  EXPECT_EQ(ok("plugin:path|join", {{"paths", {"a", "b/", "../c", "", "./d"}}}),
            "a" + sep + "c" + sep + "d");
  EXPECT_EQ(ok("plugin:path|normalize", {{"path", root + "a//b/./c/../"}}),
            root + "a" + sep + "b" + sep);
  EXPECT_EQ(ok("plugin:path|dirname", {{"path", root + "a" + sep + "b.txt"}}), root + "a");
  EXPECT_EQ(ok("plugin:path|basename", {{"path", root + "a" + sep + "b.txt"}, {"ext", ".txt"}}),
            "b");
  EXPECT_EQ(ok("plugin:path|extname", {{"path", root + "a" + sep + "b.tar.gz"}}), "gz");
  EXPECT_EQ(error("plugin:path|dirname", {{"path", root}}),
            "the path `" + root + "` has no parent folder");
  EXPECT_EQ(ok("plugin:path|is_absolute", {{"path", root + "a"}}), true);
  EXPECT_EQ(ok("plugin:path|is_absolute", {{"path", "a/b"}}), false);
  // On Windows a path from the current drive's root names no drive: not absolute.
  EXPECT_EQ(ok("plugin:path|is_absolute", {{"path", "/a"}}), !windows);
  // On Windows this has a drive and a root. On POSIX it is a single relative name that happens to
  // hold a colon and a backslash.
  EXPECT_EQ(ok("plugin:path|is_absolute", {{"path", "C:\\a"}}), windows);
  // A relative start is taken from the working folder.
  EXPECT_EQ(ok("plugin:path|resolve", {{"paths", {"q"}}}),
            platform::utf8_from_path(fs::current_path() / "q"));
  // An empty list is a valid call and names the current folder.
  EXPECT_EQ(ok("plugin:path|join", {{"paths", Json::array()}}), ".");
  // A lone text is refused, not taken as a list of one part.
  EXPECT_NE(error("plugin:path|join", {{"paths", "a"}}), "");
  EXPECT_EQ(error("plugin:path|normalize", {{"path", 5}}),
            "invalid args `path` for command `normalize`: invalid type: integer `5`, expected a "
            "string");
  EXPECT_NE(error("plugin:path|normalize"), "");
}

// Follows images by their resource ids: one made from plain pixels, then the same PNG given as a
// JSON list, as a binary body and as a file, which must all decode to the same pixels. At the end
// one id is closed while another stays usable.
TEST_F(CorePlugins, ImagesAreMadeReadAndReleased) {
  // One by two pixels at four bytes each make exactly the eight bytes given.
  Json rid =
      ok("plugin:image|new", {{"rgba", {1, 2, 3, 4, 5, 6, 7, 8}}, {"width", 1}, {"height", 2}});
  ASSERT_TRUE(rid.is_number_unsigned()) << rid;
  EXPECT_EQ(ok("plugin:image|size", {{"rid", rid}}), (Json{{"width", 1}, {"height", 2}}));
  // The pixels travel as bytes, which the page receives as an array of numbers.
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", rid}}), Json::binary({1, 2, 3, 4, 5, 6, 7, 8}));

  Json png = ok("plugin:image|from_bytes", {{"bytes", kPng}});
  EXPECT_NE(png, rid);
  EXPECT_EQ(ok("plugin:image|size", {{"rid", png}}), (Json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", png}}), Json::binary(kPngPixels));
  // A page may send the file as a binary body.
  Json raw = *t.driver->invoke_wait("main", "plugin:image|from_bytes", Payload::bytes(kPng));
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", raw}}), Json::binary(kPngPixels));

  common::testing::TempDir temp("quarvel-core-image");
  const fs::path file = temp.path() / "icon.png";
  // Binary mode matters on Windows, where text mode would write each newline byte of the PNG as
  // two bytes and spoil the file. The temporary stream closes the file at the end of the
  // statement, before the command opens it.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(kPng.data()), static_cast<std::streamsize>(kPng.size()));
  Json from_file = ok("plugin:image|from_path", {{"path", file.string()}});
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", from_file}}), Json::binary(kPngPixels));

  // From here on the number names nothing. A command that takes it as an argument reports a bad
  // `rid`, while a second close gives the bare reason.
  ASSERT_EQ(ok("plugin:resources|close", {{"rid", rid}}), Json(nullptr));
  EXPECT_EQ(error("plugin:image|size", {{"rid", rid}}),
            "invalid args `rid` for command `size`: resource id " + rid.dump() + " is invalid");
  EXPECT_EQ(error("plugin:resources|close", {{"rid", rid}}),
            "resource id " + rid.dump() + " is invalid");
  // The others are untouched.
  EXPECT_EQ(ok("plugin:image|size", {{"rid", png}}), (Json{{"width", 2}, {"height", 1}}));
}

TEST_F(CorePlugins, BadImagesAreRefusedWithTheReason) {
  std::vector<std::uint8_t> huge = kPng;
  huge[16] = 0x7f;  // width 2^31: refused from the header, before any decoding
  // The signature and header chunk of a PNG take 8 + 25 = 33 bytes, so 40 bytes still pass as a
  // PNG and the error comes from the data cut off after them.
  std::vector<std::uint8_t> broken(kPng.begin(), kPng.begin() + 40);
  // A missing file's and a device's names, and the system's text for the first.
  const bool windows = common::native_path_rules() == common::PathRules::windows;
  const std::string missing =
      windows ? "C:\\nonexistent\\quarvel\\icon.png" : "/nonexistent/quarvel/icon.png";
  // The table below keeps a bare pointer into this string, so it must live as long as the table.
  // On Windows the text is asked of the system, since its wording follows the system's language.
  const std::string missing_text =
      windows ? std::error_code(3, std::system_category()).message() : "No such file or directory";
  struct Case {
    const char* command;
    Json args;
    const char* says;
  };
  // One pixel needs 4 bytes, so 3 are too few, and 256 is one more than a u8 holds. A size of
  // 65536 by 65536 would be 2^34 bytes; the answer is `too large` and not a complaint about the 4
  // bytes given, so the size has to be judged before the length.
  const Case cases[] = {
      {"new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}, "needs 4 bytes, not 3"},
      {"new", {{"rgba", Json::array()}, {"width", 0}, {"height", 0}}, "above 0"},
      {"new", {{"rgba", {256, 0, 0, 0}}, {"width", 1}, {"height", 1}}, "expected u8"},
      {"new", {{"rgba", {1, 2, 3, 4}}, {"width", 65536}, {"height", 65536}}, "too large"},
      {"from_bytes", {{"bytes", {1, 2, 3}}}, "not a PNG image"},
      {"from_bytes", {{"bytes", huge}}, "too large"},
      {"from_bytes", {{"bytes", broken}}, "invalid PNG image"},
      {"from_path", {{"path", missing}}, missing_text.c_str()},
      // A device is refused before it is read: /dev/zero would never end.
      {"from_path", {{"path", windows ? "NUL" : "/dev/zero"}}, "not a regular file"},
      {"size", {{"rid", 999999}}, "resource id 999999 is invalid"},
      {"size", Json::object(), "missing required key rid"},
  };
  for (const auto& c : cases) {
    // `error` already fails the test if the command succeeds. The text is then searched for the
    // row's piece, so the words around it may change.
    auto text = error(std::string("plugin:image|") + c.command, c.args);
    EXPECT_NE(text.find(c.says), std::string::npos)
        << c.command << " " << c.args.dump() << ": " << text;
  }
}

// Each page holds its own numbers: another page cannot use or close them, and a page's numbers
// go with its document and with its window.
TEST_F(CorePlugins, ResourcesBelongToThePageThatMadeThem) {
  t.open("second");
  const Json pixels = {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}};
  Json mine = ok("plugin:image|new", pixels);
  // `error` gives an empty text for a success, so a text that is not empty shows the refusal.
  EXPECT_NE(error("plugin:image|size", {{"rid", mine}}, "second"), "");
  EXPECT_NE(error("plugin:resources|close", {{"rid", mine}}, "second"), "");
  // The refused close has not released the image: its owner can still use it.
  EXPECT_EQ(ok("plugin:image|size", {{"rid", mine}}), (Json{{"width", 1}, {"height", 1}}));
  // Numbers are never handed out twice.
  Json theirs = ok("plugin:image|new", pixels, "second");
  EXPECT_NE(theirs, mine);

  // The counts are kept by webview label, so they show directly what a page still holds.
  auto& resources = core::Resources::of(t.handle());
  EXPECT_EQ(resources.count("main"), 1u);
  // The new address is again one of the application's own. The numbers go all the same, because
  // they belong to the document and not to the label, which stays `main`.
  ASSERT_TRUE(t.handle().get_window("main")->navigate(t.handle().app_url("/main?again")));
  // Lets the driver work through the navigation before the count is read.
  t.driver->pump();
  EXPECT_EQ(resources.count("main"), 0u);
  EXPECT_NE(error("plugin:image|size", {{"rid", mine}}), "");

  // The reload of `main` has left the other page's image alone.
  EXPECT_EQ(resources.count("second"), 1u);
  ASSERT_TRUE(t.handle().get_window("second")->destroy());
  t.driver->pump();
  EXPECT_EQ(resources.count("second"), 0u);
}

}  // namespace
}  // namespace quarvel::shell
