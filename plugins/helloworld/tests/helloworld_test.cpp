/*
 * Runs the plugin inside a built test application, sends invokes to the window named main and
 * compares the results. The registry is checked directly, without the application.
 */
#include "plugins/helloworld/src/helloworld.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "shell/context.h"
#include "shell/tests/fixture.h"

namespace quarvel::helloworld {
namespace {

using shell::Json;

class HelloworldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder.plugin(helloworld_plugin_init());
    // The builder is consumed here. A failed build stops SetUp before a window is opened.
    auto built = t_.build(std::move(builder));
    ASSERT_TRUE(built.has_value()) << built.error();
    t_.open("main");
  }

  shell::testing::TestApp t_;
};

TEST_F(HelloworldTest, PingAnswersPongWhateverThePayload) {
  // An object, a filled object, an array, null and raw bytes: the handler looks at nothing but the
  // command name, so each must give the same answer.
  for (const shell::Payload& payload :
       {shell::Payload(Json::object()), shell::Payload(Json{{"name", "x"}, {"n", 1}}),
        shell::Payload(Json::array({1, 2})), shell::Payload(Json(nullptr)),
        shell::Payload::bytes({1, 2, 3})}) {
    auto r = t_.driver->invoke_wait("main", "plugin:helloworld|ping", payload);
    EXPECT_EQ(r, shell::InvokeResult(Json("pong"))) << payload.json().dump();
  }
}

TEST_F(HelloworldTest, OtherNamesAreNotHandled) {
  // Wrong case, a trailing space and other words. The handler returns false for them, and the
  // caller gets an error that repeats the name exactly as sent.
  for (const std::string name : {"Ping", "PING", "ping ", "pong", "hello"}) {
    auto r = t_.driver->invoke_wait("main", "plugin:helloworld|" + name);
    EXPECT_EQ(r, shell::InvokeResult(std::unexpected(Json("Command " + name + " not found"))))
        << "'" << name << "'";
  }
}

TEST_F(HelloworldTest, DescribesOneCommandAndNoEvents) {
  auto registry = helloworld_command_registry();
  EXPECT_EQ(registry.plugin, "helloworld");
  ASSERT_EQ(registry.commands.size(), 1u);
  EXPECT_EQ(registry.commands[0].name, "ping");
  EXPECT_EQ(registry.commands[0].documentation, " \xE6\x89\x93\xE5\x8D\xB0 Hello World");
  EXPECT_TRUE(registry.commands[0].arguments.empty());
  EXPECT_TRUE(registry.events.empty());
}

}  // namespace
}  // namespace quarvel::helloworld
