// Windows and web views as their callers use them. Every case runs twice through one fixture:
// once calling on the event loop's own thread, once from a worker while the test's thread turns
// the loop, as a command task calls them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "shell/app.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell {
namespace {

enum class Caller { loop, worker };

class WindowCalls : public ::testing::TestWithParam<Caller> {
 protected:
  [[nodiscard]] Result<void> build(Builder builder, headless::Options options = {}) {
    return t.build(std::move(builder), std::move(options));
  }

  // Runs `body` as the caller: here on the loop's thread, or on a worker while this thread
  // turns the loop.
  void as_caller(const std::function<void()>& body) {
    if (GetParam() == Caller::loop) {
      body();
      return;
    }
    std::atomic<bool> done{false};
    std::thread worker([&] {
      body();
      done = true;
    });
    // A body that waits for the loop is served for as long as it waits; only the answer is
    // bounded.
    const bool in_time =
        t.driver->pump_until([&] { return done.load(); }, std::chrono::seconds(20));
    if (!in_time) t.driver->pump_until([&] { return done.load(); }, std::chrono::hours(1));
    worker.join();
    EXPECT_TRUE(in_time) << "the worker's calls did not end in time";
  }

  // What the desktop does (the driver's clicks and keys), always on the loop, and then the
  // notifications it causes.
  void desktop(const std::function<void()>& act) {
    t.handle().run_on_main([&] {
      act();
      t.driver->pump();
    });
  }
  // Lets the notifications the calls so far caused arrive.
  void settle() {
    desktop([] {});
  }

  Window open(const std::string& label) {
    WindowConfig c;
    c.label = label;
    auto w = t.handle().create_window(std::move(c));
    if (!w) throw std::runtime_error(w.error());
    settle();
    return *w;
  }

  testing::TestApp t;
};

INSTANTIATE_TEST_SUITE_P(OnBothThreads, WindowCalls,
                         ::testing::Values(Caller::loop, Caller::worker),
                         [](const ::testing::TestParamInfo<Caller>& info) {
                           return info.param == Caller::loop ? "OnTheLoop" : "FromAWorker";
                         });

TEST_P(WindowCalls, CloseRequestCanBePreventedDestroyCannot) {
  std::vector<std::string> events;  // written on the loop, read after a call that waited for it
  Builder b;
  b.on_window_event([&](const Window& w, const WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::close_requested) {
      events.push_back(w.label() + " close_requested");
      if (w.label() == "main") {
        EXPECT_TRUE(w.hide());
        e.prevent_close();
      }
    }
    if (e.kind == WindowEvent::Kind::destroyed) events.push_back(w.label() + " destroyed");
  });
  ASSERT_TRUE(build(std::move(b)));
  as_caller([&] {
    auto main = open("main");
    auto module = open("prismark-module-notes");

    desktop([&] { t.driver->request_close("main"); });
    EXPECT_TRUE(t.handle().get_window("main"));
    EXPECT_EQ(main.is_visible(), Result<bool>(false));

    ASSERT_TRUE(module.close());
    settle();
    EXPECT_FALSE(t.handle().get_window("prismark-module-notes"));
    EXPECT_EQ(module.show(), Result<void>(std::unexpected(std::string("window not found"))));

    ASSERT_TRUE(main.destroy());
    settle();
    EXPECT_EQ(events, (std::vector<std::string>{
                          "main close_requested", "prismark-module-notes close_requested",
                          "prismark-module-notes destroyed", "main destroyed"}));
  });
}

TEST_P(WindowCalls, DuplicateLabelIsRefused) {
  ASSERT_TRUE(build(Builder{}));
  as_caller([&] {
    open("prismark-module-a_b");
    WindowConfig c;
    c.label = "prismark-module-a_b";
    auto r = t.handle().create_window(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "a window with label `prismark-module-a_b` already exists");
  });
}

TEST_P(WindowCalls, GeometryFollowsTheScaleFactorAndTheMonitor) {
  headless::Options o;
  o.monitors = {Monitor{"wide", {0, 0}, {2880, 1620}, 1.5},
                Monitor{"side", {2880, 0}, {1920, 1080}, 1.0}};
  ASSERT_TRUE(build(Builder{}, o));
  as_caller([&] {
    WindowConfig c;
    c.label = "main";
    c.inner_size = LogicalSize{1200, 800};
    c.center = true;
    auto w = t.handle().create_window(c);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->inner_size(), Result<PhysicalSize>(PhysicalSize{1800, 1200}));
    EXPECT_EQ(w->outer_position(), Result<PhysicalPosition>(PhysicalPosition{540, 210}));
    ASSERT_TRUE(w->set_position(LogicalPosition{820, 996}));
    EXPECT_EQ(w->outer_position(), Result<PhysicalPosition>(PhysicalPosition{1230, 1494}));
    EXPECT_EQ((*w->current_monitor())->name, "wide");
    ASSERT_TRUE(w->set_position(PhysicalPosition{3000, 10}));
    EXPECT_EQ((*w->current_monitor())->name, "side");
    ASSERT_TRUE(w->set_position(PhysicalPosition{-9000, -9000}));
    EXPECT_EQ((*w->current_monitor())->name, "wide") << "off-screen: the nearest monitor";
  });
}

TEST_P(WindowCalls, WithoutMonitorsAWindowHasNone) {
  headless::Options none;
  none.monitors.clear();
  ASSERT_TRUE(build(Builder{}, none));
  as_caller([&] {
    auto m = open("indicator").current_monitor();
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->has_value());
  });
}

TEST_P(WindowCalls, ChildWebviewsAndPageLoads) {
  std::vector<std::string> loads;  // written on the loop, read after a call that waited for it
  Builder b;
  b.on_page_load([&](const Webview& v, const PageLoadEvent& e) {
    loads.push_back(v.label() + (e.kind == PageLoadEvent::Kind::started ? "+" : "-"));
  });
  ASSERT_TRUE(build(std::move(b)));
  as_caller([&] {
    auto w = open("prismark-module-abc");
    WebviewConfig c;
    c.label = "prismark-browser-content-abc";
    c.url = WebviewUrl::external("https://example.org/");
    c.bounds = {{0, 40}, {720, 500}};
    auto v = w.add_child(c);
    ASSERT_TRUE(v);
    settle();
    EXPECT_EQ(v->url(), Result<std::string>("https://example.org/"));
    EXPECT_EQ(v->window()->label(), "prismark-module-abc");
    EXPECT_EQ(loads, (std::vector<std::string>{"prismark-module-abc+", "prismark-module-abc-",
                                               "prismark-browser-content-abc+",
                                               "prismark-browser-content-abc-"}));
    EXPECT_FALSE(t.handle().get_webview_window("prismark-browser-content-abc"));
    ASSERT_TRUE(w.destroy());
    settle();
    EXPECT_FALSE(t.handle().get_webview("prismark-browser-content-abc"));
  });
}

// A backend call that bypasses the loop is a fault the debug and test builds stop at once,
// naming the call; the calls the interface allows from any thread pass, and so does the
// clean-up once the loop has closed.
TEST(LoopThreadCheckDeathTest, ABackendCallFromAWorkerEndsTheProgramNamingTheCall) {
#ifndef QUARVEL_CHECK_LOOP_THREAD
  GTEST_SKIP() << "this build does not check the loop's thread";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  t.open("main");
  std::string origin;
  std::thread([&] {
    Backend& backend = t.handle().backend();
    origin = backend.app_origin() + " " + backend.name();
    backend.wake();
  }).join();
  EXPECT_EQ(origin, t.handle().backend().app_origin() + " headless");

  EXPECT_DEATH(std::thread([&] { (void)t.handle().backend().set_title("main", "late"); }).join(),
               "backend call set_title made off the event loop's thread");
  EXPECT_DEATH(std::thread([&] { (void)t.handle().backend().monitors(); }).join(),
               "backend call monitors made off the event loop's thread");

  EXPECT_EQ(t.app->run([](const AppHandle& app, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::ready) app.exit(0);
  }),
            0);
  Result<void> late;
  std::thread([&] { late = t.handle().backend().set_title("main", "late"); }).join();
  EXPECT_TRUE(late) << late.error();
}

}  // namespace
}  // namespace quarvel::shell
