#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/backends/headless/headless.h"

namespace quarvel::shell::testing {

// The JSON key a command reads for an argument its typed description names in snake case.
inline std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += (upper && c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

// An application on the headless backend with the stand-in context, built and started.
struct TestApp {
  std::shared_ptr<StandInContext> context = std::make_shared<StandInContext>();
  std::optional<App> app;
  std::optional<headless::Driver> driver;

  // Builds afresh, dropping any application built before.
  [[nodiscard]] Result<void> build(Builder builder, headless::Options options = {}) {
    driver.reset();
    app.reset();
    builder.backend(headless::create(std::move(options))).handle_signals(false);
    auto built = builder.build(context);
    if (!built) return std::unexpected(built.error());
    app.emplace(std::move(*built));
    driver.emplace(*app);
    return {};
  }
  AppHandle handle() const { return app->handle(); }

  Window open(const std::string& label, WebviewUrl url = WebviewUrl::app("/main")) {
    WindowConfig c;
    c.label = label;
    c.url = std::move(url);
    auto w = handle().create_window(std::move(c));
    if (!w) throw std::runtime_error(w.error());
    driver->pump();
    return *w;
  }
};

}  // namespace quarvel::shell::testing
