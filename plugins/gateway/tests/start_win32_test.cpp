// What only Windows can show of the agent's start: names of variables that differ only in
// letter case name one variable there.

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "plugins/gateway/tests/gateway_fixture.h"

namespace quarvel::gateway::testing {
namespace {

// Sets variables of this process for one test and puts the old values back after it.
class VariablesForTheTest {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    saved_.emplace_back(name, platform::get_env(name));
    (void)(value ? platform::set_env(name, *value) : platform::unset_env(name));
  }
  ~VariablesForTheTest() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      (void)(it->second ? platform::set_env(it->first, *it->second)
                        : platform::unset_env(it->first));
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(GatewayTest, TheAgentsVariablesReplaceOursSpeltInOtherLetters) {
  // Windows spells the search path "Path"; a user may have set one of ours in other letters.
  const auto search_path = platform::get_env("PATH");
  ASSERT_TRUE(search_path.has_value());
  VariablesForTheTest variables;
  variables.set("PATH", std::nullopt);
  variables.set("Path", search_path);
  variables.set("Quarvel_Home", "stale");
  write_file(resources() / "node" / exe("node"), "");
  const auto env = agent_environment(make_manager());
  // Each name once, under the spelling the process had: which of two spellings the agent
  // would read is anybody's guess.
  const auto spelt = [&](std::string_view name) {
    const auto upper = [](std::string text) {
      for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return text;
    };
    std::vector<std::string> found;
    for (const auto& [key, value] : env.items())
      if (upper(key) == name) found.push_back(key);
    return found;
  };
  EXPECT_EQ(spelt("PATH"), (std::vector<std::string>{"Path"}));
  EXPECT_EQ(env.value("Path", ""), (resources() / "node").string() + ";" + *search_path);
  EXPECT_EQ(spelt("QUARVEL_HOME"), (std::vector<std::string>{"Quarvel_Home"}));
  EXPECT_EQ(env.value("Quarvel_Home", ""), (root_ / "home" / ".quarvel").string());
}

}  // namespace
}  // namespace quarvel::gateway::testing
