// The POSIX home, data and temporary folders follow the environment the caller hands in (the
// base-directory rules for the data folder).

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "platform/known_folders.h"

namespace quarvel::platform {
namespace {

// Runs a table of environments through the three folder lookups. Each case's map is wrapped in a
// lookup function and handed in, so the variables of the process running the test play no part and
// nothing has to be set or restored.
TEST(PosixKnownFolders, HomeDataAndTemporaryFoldersFollowTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> home;  // none: no folder
    // None only when neither XDG_DATA_HOME nor HOME holds an absolute path; an absolute
    // XDG_DATA_HOME is enough without any home.
    std::optional<std::string> data;
    std::string temp;
  };
  // In the second case the home keeps its trailing slash as given, yet the data folder is joined
  // without doubling it: "/home/u/" gives "/home/u/.local/share".
  const Case cases[] = {
      {{{"HOME", "/home/u"}}, "/home/u", "/home/u/.local/share", "/tmp"},
      {{{"HOME", "/home/u/"}}, "/home/u/", "/home/u/.local/share", "/tmp"},
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}, {"TMPDIR", "/var/tmp"}},
       "/home/u",
       "/data",
       "/var/tmp"},
      // Relative and empty values are ignored.
      {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}, {"TMPDIR", "tmp"}},
       "/home/u",
       "/home/u/.local/share",
       "/tmp"},
      {{{"XDG_DATA_HOME", "/data"}, {"TMPDIR", ""}}, std::nullopt, "/data", "/tmp"},
      {{}, std::nullopt, std::nullopt, "/tmp"},
      {{{"HOME", "relative"}}, std::nullopt, std::nullopt, "/tmp"},
      {{{"HOME", ""}}, std::nullopt, std::nullopt, "/tmp"},
  };
  for (const auto& c : cases) {
    // A missing name answers nullopt while a variable set to "" answers an empty string, so the
    // table can test both.
    const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto home = session_home_dir(env);
    EXPECT_EQ(home ? std::optional<std::string>(*home) : std::nullopt, c.home)
        << (c.home ? *c.home : "none");
    auto data = user_data_dir(env);
    EXPECT_EQ(data ? std::optional<std::string>(*data) : std::nullopt, c.data)
        << (c.data ? *c.data : "none");
    // No case expects "?", so a failed lookup shows up as a mismatch.
    EXPECT_EQ(temp_dir(env).value_or("?"), c.temp);
  }
}

}  // namespace
}  // namespace quarvel::platform
