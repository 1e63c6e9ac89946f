// The shell's own app, path, resources and image plugins, reached as a page reaches them.
#include "shell/core_plugins/core_plugins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/testing/temp_dir.h"
#include "platform/environment.h"
#include "shell/core_plugins/resources.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

// A 2x1 PNG: one opaque red pixel, one half-transparent blue one.
const std::vector<std::uint8_t> kPng = {
    137, 80,  78,  71,  13,  10,  26,  10, 0,   0,   0,   13,  73, 72,  68,  82, 0,   0,
    0,   2,   0,   0,   0,   1,   8,   6,  0,   0,   0,   244, 34, 127, 138, 0,  0,   0,
    14,  73,  68,  65,  84,  120, 156, 99, 248, 207, 192, 0,   66, 13,  0,   15, 122, 3,
    126, 119, 233, 127, 151, 0,   0,   0,  0,   73,  69,  78,  68, 174, 66,  96, 130};
const std::vector<std::uint8_t> kPngPixels = {255, 0, 0, 255, 0, 0, 255, 128};

// Puts the variables back as they were when it goes.
class EnvGuard {
 public:
  explicit EnvGuard(const std::vector<std::string>& names) {
    for (const auto& n : names) saved_.emplace_back(n, platform::get_env(n));
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) (void)(v ? platform::set_env(n, *v) : platform::unset_env(n));
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class CorePlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t.build(Builder()));
    t.open("main");
  }
  InvokeResult call(const std::string& command, Json args = Json::object(),
                    const std::string& webview = "main") {
    return t.driver->invoke_wait(webview, command, std::move(args));
  }
  Json ok(const std::string& command, Json args = Json::object(),
          const std::string& webview = "main") {
    auto r = call(command, std::move(args), webview);
    EXPECT_TRUE(r) << command << ": " << r.error().dump();
    return r ? *r : Json();
  }
  std::string error(const std::string& command, Json args = Json::object(),
                    const std::string& webview = "main") {
    auto r = call(command, std::move(args), webview);
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    return r || !r.error().is_string() ? std::string() : r.error().get<std::string>();
  }
  TestApp t;
};

TEST_F(CorePlugins, AppAnswersTheApplicationsFacts) {
  const auto& config = t.handle().config();
  EXPECT_EQ(ok("plugin:app|version"), config.version);
  EXPECT_EQ(ok("plugin:app|name"), config.product_name);
  EXPECT_EQ(ok("plugin:app|identifier"), config.identifier);
  EXPECT_EQ(ok("plugin:app|shell_version"), std::string(core::shell_version()));
  EXPECT_FALSE(std::string(core::shell_version()).empty());
  EXPECT_EQ(ok("plugin:app|bundle_type"), Json(nullptr));
  EXPECT_EQ(ok("plugin:app|supports_multiple_windows"), true);
  // Not answered by the plugin: left to the shell's own text.
  EXPECT_EQ(error("plugin:app|app_hide"), "Command app_hide not found");
}

TEST_F(CorePlugins, PathTextsAreJoinedAndTakenApartLexically) {
  struct Case {
    const char* command;
    Json args;
    std::optional<Json> answer;  // none: an error
  };
  const Case cases[] = {
      {"join", {{"paths", {"a", "b/", "../c", "", "./d"}}}, "a/c/d"},
      {"join", {{"paths", {"/a", "/b"}}}, "/a/b"},
      {"join", {{"paths", Json::array()}}, "."},
      {"join", {{"paths", {"a", ".."}}}, "."},
      {"normalize", {{"path", "/a//b/./c/../"}}, "/a/b/"},
      {"normalize", {{"path", "/../.."}}, "/"},
      {"normalize", {{"path", "../a/../../b"}}, "../../b"},
      {"normalize", {{"path", ""}}, "."},
      {"resolve", {{"paths", {"/x", "y", "/z", "w/.."}}}, "/z"},
      {"resolve", {{"paths", {"/x/y/", "../q"}}}, "/x/q"},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "a"}}, "."},
      {"dirname", {{"path", "/"}}, std::nullopt},
      {"extname", {{"path", "/a/b.tar.gz"}}, "gz"},
      {"extname", {{"path", "/a/.profile"}}, std::nullopt},
      {"extname", {{"path", "/a.d/b"}}, std::nullopt},
      {"basename", {{"path", "/a/b.txt"}}, "b.txt"},
      {"basename", {{"path", "/a/b.txt/"}, {"ext", ".txt"}}, "b"},
      {"basename", {{"path", "/a/.txt"}, {"ext", ".txt"}}, ".txt"},
      {"basename", {{"path", "/"}}, std::nullopt},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"join", {{"paths", "a"}}, std::nullopt},
      {"normalize", Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto got = call(std::string("plugin:path|") + c.command, c.args);
    if (c.answer) {
      ASSERT_TRUE(got) << got.error().dump();
      EXPECT_EQ(*got, *c.answer);
    } else {
      EXPECT_FALSE(got) << got->dump();
    }
  }
  // A relative start is taken from the working folder.
  EXPECT_EQ(ok("plugin:path|resolve", {{"paths", {"q"}}}), (fs::current_path() / "q").string());
  EXPECT_EQ(error("plugin:path|normalize", {{"path", 5}}),
            "invalid args `path` for command `normalize`: invalid type: integer `5`, expected a "
            "string");
}

TEST_F(CorePlugins, PathFoldersComeFromThePathResolution) {
  EnvGuard env({"HOME", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                "XDG_BIN_HOME", "XDG_RUNTIME_DIR"});
  common::testing::TempDir temp("quarvel-core-path");
  const fs::path home = temp.path() / "home";
  fs::create_directories(home / ".config");
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "# written by the folder tools\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
         "XDG_MUSIC_DIR=\"/srv/music\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/\"\n";
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_BIN_HOME", "XDG_RUNTIME_DIR"})
    ASSERT_FALSE(platform::unset_env(name));
  ASSERT_FALSE(platform::set_env("HOME", home.string()));
  ASSERT_FALSE(platform::set_env("TMPDIR", (temp.path() / "tmp").string()));
  const std::string id = t.handle().config().identifier;
  const fs::path data = home / ".local/share";
  struct Case {
    int directory;
    std::optional<fs::path> folder;  // none: no such folder here
  };
  const Case cases[] = {
      {1, home / "Music"},
      {2, home / ".cache"},
      {3, home / ".config"},
      {4, data},
      {5, data},
      {6, std::nullopt},
      {7, home / "Fetched"},
      {10, std::nullopt},
      {12, temp.path() / "tmp"},
      {13, data / id},
      {14, data / id},
      {15, data / id},
      {16, home / ".cache" / id},
      {17, data / id / "logs"},
      {18, std::nullopt},
      {19, home / ".local/bin"},
      {20, data / "fonts"},
      {21, home},
      {22, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    auto got = call("plugin:path|resolve_directory", {{"directory", c.directory}});
    if (c.folder) {
      ASSERT_TRUE(got) << got.error().dump();
      EXPECT_EQ(*got, c.folder->string());
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().get<std::string>().starts_with("unknown path")) << got.error();
    }
  }
  // The resource folder is the program's own.
  EXPECT_TRUE(ok("plugin:path|resolve_directory", {{"directory", 11}}).is_string());
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 14}, {"path", "a/b.json"}}),
            (data / id / "a/b.json").string());
  EXPECT_EQ(ok("plugin:path|resolve_directory", {{"directory", 21}, {"path", nullptr}}),
            home.string());
  // A path given with a folder stays inside it.
  for (const char* escape : {"../x", "a/../../x", "/etc/passwd"})
    EXPECT_NE(error("plugin:path|resolve_directory", {{"directory", 14}, {"path", escape}}), "")
        << escape;
  for (int number : {0, 24})
    EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", number}}),
              "invalid args `directory` for command `resolve_directory`: invalid value: integer `" +
                  std::to_string(number) + "`, expected a folder number from 1 to 23");
  // Without a home folder the folders under it cannot be named.
  ASSERT_FALSE(platform::unset_env("HOME"));
  EXPECT_TRUE(
      error("plugin:path|resolve_directory", {{"directory", 14}}).starts_with("unknown path"));
}

TEST_F(CorePlugins, ImagesAreMadeReadAndReleased) {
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
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(kPng.data()), static_cast<std::streamsize>(kPng.size()));
  Json from_file = ok("plugin:image|from_path", {{"path", file.string()}});
  EXPECT_EQ(ok("plugin:image|rgba", {{"rid", from_file}}), Json::binary(kPngPixels));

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
  std::vector<std::uint8_t> broken(kPng.begin(), kPng.begin() + 40);
  struct Case {
    const char* command;
    Json args;
    const char* says;
  };
  const Case cases[] = {
      {"new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}, "needs 4 bytes, not 3"},
      {"new", {{"rgba", Json::array()}, {"width", 0}, {"height", 0}}, "above 0"},
      {"new", {{"rgba", {256, 0, 0, 0}}, {"width", 1}, {"height", 1}}, "expected u8"},
      {"new", {{"rgba", {1, 2, 3, 4}}, {"width", 65536}, {"height", 65536}}, "too large"},
      {"from_bytes", {{"bytes", {1, 2, 3}}}, "not a PNG image"},
      {"from_bytes", {{"bytes", huge}}, "too large"},
      {"from_bytes", {{"bytes", broken}}, "invalid PNG image"},
      {"from_path", {{"path", "/nonexistent/quarvel/icon.png"}}, "No such file or directory"},
      // An endless device is refused before it is read.
      {"from_path", {{"path", "/dev/zero"}}, "not a regular file"},
      {"size", {{"rid", 999999}}, "resource id 999999 is invalid"},
      {"size", Json::object(), "missing required key rid"},
  };
  for (const auto& c : cases) {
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
  EXPECT_NE(error("plugin:image|size", {{"rid", mine}}, "second"), "");
  EXPECT_NE(error("plugin:resources|close", {{"rid", mine}}, "second"), "");
  EXPECT_EQ(ok("plugin:image|size", {{"rid", mine}}), (Json{{"width", 1}, {"height", 1}}));
  // Numbers are never handed out twice.
  Json theirs = ok("plugin:image|new", pixels, "second");
  EXPECT_NE(theirs, mine);

  auto& resources = core::Resources::of(t.handle());
  EXPECT_EQ(resources.count("main"), 1u);
  ASSERT_TRUE(t.handle().get_window("main")->navigate(t.handle().app_url("/main?again")));
  t.driver->pump();
  EXPECT_EQ(resources.count("main"), 0u);
  EXPECT_NE(error("plugin:image|size", {{"rid", mine}}), "");

  EXPECT_EQ(resources.count("second"), 1u);
  ASSERT_TRUE(t.handle().get_window("second")->destroy());
  t.driver->pump();
  EXPECT_EQ(resources.count("second"), 0u);
}

}  // namespace
}  // namespace quarvel::shell
