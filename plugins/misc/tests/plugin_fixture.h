/*
 * Runs the misc plugin in a headless application and gives tests helpers that send it commands as
 * the page in window "main" would. build() creates the application, opens the window and then
 * hands over one MiscServices object whose opener, power requests and online probe belong to the
 * fixture, so a test can read back what a command did. SetUp() does this with a default context,
 * and a test that needs another context calls build() again. The opener's calls and the probe
 * count carry over such a second build.
 */
#pragma once

// The misc plugin in a headless application, as the front end reaches it: "plugin:misc|<cmd>"
// through the shell's admission, with the services that would reach the desktop or the
// network replaced by recording ones.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/opener.h"
#include "platform/power_request.h"
#include "plugins/misc/src/lib.h"
#include "shell/backends/headless/headless.h"
#include "shell/context.h"
#include "shell/tests/fixture.h"

namespace quarvel::misc {

struct PluginOpener : platform::Opener {
  // Both members are mutable because the Opener methods are const yet have to record. The mutex
  // covers the writes in note(); tests read calls directly, after the commands have answered.
  mutable std::mutex mutex;
  mutable std::vector<std::string> calls;
  std::error_code open_folder(const std::string& p) const override { return note("folder " + p); }
  std::error_code open_with_default(const std::string& p) const override {
    return note("file " + p);
  }
  std::error_code reveal(const std::string& p) const override { return note("reveal " + p); }
  std::error_code note(std::string c) const {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(c));
    // An empty error_code means success, so the command goes on as if the desktop had opened the
    // path.
    return {};
  }
};

// Power requests that always succeed, numbered from 1.
struct HandOutRequests : platform::PowerRequests {
  std::atomic<std::uintptr_t> next{1};
  [[nodiscard]] std::expected<std::uintptr_t, platform::PowerRequestFailure> acquire() override {
    return next++;
  }
  bool release(std::uintptr_t) override { return true; }
};

class MiscPluginTest : public ::testing::Test {
 protected:
  void SetUp() override { build(std::make_shared<shell::StandInContext>()); }

  void build(std::shared_ptr<shell::StandInContext> context) {
    shell::Builder builder;
    builder.plugin(misc_plugin_init());
    t_.context = std::move(context);
    auto built = t_.build(std::move(builder));
    ASSERT_TRUE(built.has_value()) << built.error();
    t_.open("main");
    services_ = std::make_shared<MiscServices>();
    services_->opener = opener_;
    services_->power_requests = power_;
    services_->online_probe = [this] {
      ++probes_;
      return true;
    };
    handle().manage(services_);
  }

  shell::AppHandle handle() const { return t_.app->handle(); }

  [[nodiscard]] shell::InvokeResult call(const std::string& command,
                                         shell::Payload args = shell::Json::object()) {
    return t_.driver->invoke_wait("main", "plugin:misc|" + command, std::move(args));
  }
  // Returns without waiting, unlike call(), so a test can look at a command that is still running.
  std::future<shell::InvokeResult> start(const std::string& command, shell::Payload args) {
    return t_.driver->invoke("main", "plugin:misc|" + command, std::move(args));
  }

  shell::testing::TestApp t_;
  std::shared_ptr<PluginOpener> opener_ = std::make_shared<PluginOpener>();
  std::shared_ptr<MiscServices> services_;
  std::shared_ptr<HandOutRequests> power_ = std::make_shared<HandOutRequests>();
  std::atomic<int> probes_{0};
};

}  // namespace quarvel::misc
