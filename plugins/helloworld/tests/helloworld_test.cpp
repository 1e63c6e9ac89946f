#include "plugins/helloworld/src/helloworld.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "shell/backends/headless/headless.h"
#include "shell/context.h"

namespace quarvel::helloworld {
namespace {

using shell::Json;

class HelloworldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder.backend(shell::headless::create())
        .handle_signals(false)
        .plugin(helloworld_plugin_init());
    auto app = builder.build(std::make_shared<shell::StandInContext>());
    ASSERT_TRUE(app.has_value()) << app.error();
    app_.emplace(std::move(*app));
    driver_.emplace(*app_);
    shell::WindowConfig main;
    main.label = "main";
    main.url = shell::WebviewUrl::app("/main");
    ASSERT_TRUE(app_->handle().create_window(main).has_value());
    driver_->pump();
  }

  std::optional<shell::App> app_;
  std::optional<shell::headless::Driver> driver_;
};

TEST_F(HelloworldTest, PingAnswersPongWhateverThePayload) {
  for (const shell::Payload& payload :
       {shell::Payload(Json::object()), shell::Payload(Json{{"name", "x"}, {"n", 1}}),
        shell::Payload(Json::array({1, 2})), shell::Payload(Json(nullptr)),
        shell::Payload::bytes({1, 2, 3})}) {
    auto r = driver_->invoke_wait("main", "plugin:helloworld|ping", payload);
    EXPECT_EQ(r, shell::InvokeResult(Json("pong"))) << payload.json().dump();
  }
}

TEST_F(HelloworldTest, OtherNamesAreNotHandled) {
  for (const std::string name : {"Ping", "PING", "ping ", "pong", "hello"}) {
    auto r = driver_->invoke_wait("main", "plugin:helloworld|" + name);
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
