/*
 * Builds applications, steps or runs their event loop, and checks what plugins, handlers, pages
 * and calling threads observe. A typical test fills a Builder, builds it through TestApp, acts
 * through the handle or the driver, and compares what the callbacks wrote into local variables.
 * The test's own thread plays the loop's thread. Work requested from another thread therefore
 * waits until that thread pumps the loop or the loop closes, and the threading tests depend on
 * this order.
 */
#include "shell/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/testing/captured_log.h"
#include "platform/thread.h"
#include "shell/core_plugins/core_plugins.h"
#include "shell/event_registry.h"
#include "shell/tests/fixture.h"
#include "shell/typed_registry.h"

namespace quarvel::shell {
namespace {

using testing::TestApp;

// The plugin keeps the bare pointer, so the log has to outlive the build that runs the set-up. The
// result of create is dereferenced unchecked, so the name must be one that Plugin::create accepts.
Plugin recording_plugin(const std::string& name, std::vector<std::string>* log) {
  PluginSpec spec;
  spec.name = name;
  spec.setup = [name, log](const AppHandle&) -> Result<void> {
    log->push_back(name);
    return {};
  };
  return *Plugin::create(std::move(spec));
}

TEST(Builder, InitialisesPluginsInRegistrationOrder) {
  std::vector<std::string> log;
  TestApp t;
  Builder b;
  for (const char* n : {"single-instance", "misc", "helloworld", "gateway", "windows"})
    b.plugin(recording_plugin(n, &log));
  ASSERT_TRUE(t.build(std::move(b)));
  const std::vector<std::string> mine = {"single-instance", "misc", "helloworld", "gateway",
                                         "windows"};
  // The application has not been started yet, so this also shows that plugin set-up happens during
  // the build.
  EXPECT_EQ(log, mine);

  // The handle lists them after the shell's own, in the same order.
  auto own = core::core_plugins();
  ASSERT_TRUE(own);
  std::vector<std::string> expected;
  // The shell's own names are read from core_plugins() instead of being written out, so adding a
  // core plugin does not break this test.
  for (const auto& p : *own) expected.push_back(p.name());
  expected.insert(expected.end(), mine.begin(), mine.end());
  EXPECT_EQ(t.handle().plugin_names(), expected);
}

TEST(Builder, RejectsBadPluginDefinitions) {
  // One bad name per rule: empty, an upper-case letter, a leading digit, a space, and the
  // separators "|" and ":".
  for (const char* bad : {"", "Misc", "9lives", "with space", "a|b", "plugin:x"})
    EXPECT_FALSE(Plugin::create(PluginSpec{.name = bad})) << bad;
  for (const char* good : {"misc", "auth-server", "global-shortcut", "a1"})
    EXPECT_TRUE(Plugin::create(PluginSpec{.name = good})) << good;

  std::vector<std::string> log;
  TestApp twice;
  Builder b;
  // plugin() accepts the second "misc" without complaint; the clash is reported by the build.
  b.plugin(recording_plugin("misc", &log)).plugin(recording_plugin("misc", &log));
  auto r = twice.build(std::move(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plugin `misc` is registered twice");
  EXPECT_TRUE(log.empty()) << "no plugin initialises when the definition is faulty";

  TestApp invalid;
  Builder b2;
  // The failed result goes in as it is, without being dereferenced, so the creation error travels
  // with the builder and makes the build fail.
  b2.plugin(Plugin::create(PluginSpec{.name = "Bad"}));
  EXPECT_FALSE(invalid.build(std::move(b2)));
}

TEST(Builder, FailingPluginStopsTheBuildBeforeLaterPlugins) {
  std::vector<std::string> log;
  PluginSpec failing{.name = "broken"};
  failing.setup = [](const AppHandle&) -> Result<void> { return std::unexpected("no disk"); };
  TestApp t;
  Builder b;
  // The broken plugin sits between two recording ones, so the log tells apart what ran before the
  // failure and what would have run after it.
  b.plugin(recording_plugin("first", &log)).plugin(*Plugin::create(failing));
  b.plugin(recording_plugin("after", &log));
  auto r = t.build(std::move(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "plugin broken failed to initialize: no disk");
  // "first" stays in the log because its set-up had already run; "after" was not reached.
  EXPECT_EQ(log, std::vector<std::string>{"first"});
}

TEST(Builder, HandlerSlotsReceiveTheirEvents) {
  int setups = 0;
  std::vector<std::string> page_loads, window_events, app_commands;
  Builder b;
  b.setup([&](App&) -> Result<void> {
     ++setups;
     return {};
   })
      .on_page_load([&](const Webview& v, const PageLoadEvent& e) {
        page_loads.push_back(v.label() +
                             (e.kind == PageLoadEvent::Kind::started ? " started " : " finished ") +
                             e.url);
      })
      .on_window_event([&](const Window& w, const WindowEvent& e) {
        // Other kinds of window event are ignored here, so the expected list does not depend on
        // what else a new window reports.
        if (e.kind == WindowEvent::Kind::resized) window_events.push_back(w.label() + " resized");
      })
      .invoke_handler([&](Invoke& inv) {
        app_commands.push_back(inv.command());
        // Returning false leaves the command unhandled, and the page then gets the "not found"
        // answer. Names are compared exactly, so "Ping" takes this path while "ping" is resolved.
        if (inv.command() != "ping") return false;
        inv.resolve("pong");
        return true;
      });
  TestApp t;
  ASSERT_TRUE(t.build(std::move(b)));
  EXPECT_EQ(setups, 0) << "the set-up hook waits for the loop";
  ASSERT_TRUE(t.app->start());
  // A repeated start succeeds but must not run the set-up hook again, as the count of 1 shows.
  ASSERT_TRUE(t.app->start());
  EXPECT_EQ(setups, 1);

  auto w = t.open("main");
  EXPECT_EQ(page_loads, (std::vector<std::string>{"main started http://quarvel.localhost/main",
                                                  "main finished http://quarvel.localhost/main"}));
  ASSERT_TRUE(w.set_size(LogicalSize{1000, 700}));
  // The resize handler's record is checked after a pump, which lets the loop deliver queued
  // events.
  t.driver->pump();
  EXPECT_EQ(window_events, std::vector<std::string>{"main resized"});

  EXPECT_EQ(t.driver->invoke_wait("main", "ping"), InvokeResult(Json("pong")));
  EXPECT_EQ(t.driver->invoke_wait("main", "Ping"),
            InvokeResult(std::unexpected(Json("Command Ping not found"))));
}

// Faults inside a command never take the process down and never leave the page waiting: each
// becomes the command's error answer.
TEST(Builder, CommandFaultsBecomeErrorAnswers) {
  // Declared inside the test so that no other code can have managed a state of this type.
  struct NeverManaged {};
  Builder b;
  b.invoke_handler([](Invoke& inv) {
    // The state lookup fails before resolve is reached, so the page's answer comes from the fault
    // and carries its text.
    if (inv.command() == "unmanaged") {
      (void)inv.app().state<NeverManaged>();
      inv.resolve(nullptr);
      return true;
    }
    if (inv.command() == "task_throws") {
      // The handler returns true at once and the task holds its own copy of the invocation. The
      // throw comes before resolve, so that copy goes away unanswered.
      inv.app().spawn([inv]() mutable {
        throw std::runtime_error("lost");
        inv.resolve(nullptr);
      });
      return true;
    }
    if (inv.command() == "task_forgets") {
      // The task ends normally but lets go of its copy without resolving it.
      inv.app().spawn([inv] {});
      return true;
    }
    return false;
  });
  TestApp t;
  ASSERT_TRUE(t.build(std::move(b)));
  t.open("main");
  auto unmanaged = t.driver->invoke_wait("main", "unmanaged");
  ASSERT_FALSE(unmanaged.has_value());
  EXPECT_NE(unmanaged.error().get<std::string>().find("state not managed"), std::string::npos)
      << unmanaged.error();
  // Both commands must give the same text: the page is not told "lost", the message of the
  // exception.
  for (const char* cmd : {"task_throws", "task_forgets"}) {
    EXPECT_EQ(t.driver->invoke_wait("main", cmd),
              InvokeResult(std::unexpected(Json("the command ended without an answer"))))
        << cmd;
  }
}

TEST(Menu, OneListenerListCalledInOrderForEveryEvent) {
  std::vector<std::string> calls;
  Builder b;
  b.on_menu_event(
      [&](const AppHandle&, const MenuEvent& e) { calls.push_back("builder:" + e.id); });
  TestApp t;
  ASSERT_TRUE(t.build(std::move(b)));
  ASSERT_TRUE(t.app->start());

  auto quit = make_menu_item("quarvel_tray_quit", "Quit", true, "cmd+q");
  auto settings = make_menu_item("quarvel_menu_settings", "Settings...", true, "Not+A+Key");
  ASSERT_TRUE(quit && settings);
  EXPECT_TRUE(quit->accelerator.has_value());
  // The item itself is still created, so a bad shortcut costs the menu entry its accelerator and
  // nothing more.
  EXPECT_FALSE(settings->accelerator.has_value()) << "an unparsable accelerator is dropped";

  TrayIconConfig tray;
  tray.id = "quarvel-tray";
  tray.menu = Menu{{*settings, Separator{}, *quit}};
  tray.menu_on_left_click = false;
  tray.on_menu_event = [&](const AppHandle&, const MenuEvent& e) {
    calls.push_back("tray:" + e.id);
  };
  std::vector<TrayIconEvent> tray_events;
  tray.on_tray_icon_event = [&](const AppHandle&, const TrayIconEvent& e) {
    tray_events.push_back(e);
  };
  ASSERT_TRUE(t.handle().create_tray(tray));
  // The same configuration is used twice, so the repeated id is what makes the second call fail.
  EXPECT_FALSE(t.handle().create_tray(tray)) << "tray ids are unique";

  ASSERT_TRUE(t.driver->click_tray_menu_item("quarvel-tray", "quarvel_tray_quit"));
  // One click reaches both listeners, the builder's before the tray's own.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"builder:quarvel_tray_quit", "tray:quarvel_tray_quit"}));
  // This id is not in the tray's menu, so there is nothing to click.
  EXPECT_FALSE(t.driver->click_tray_menu_item("quarvel-tray", "quarvel_menu_website"));

  t.driver->click_tray("quarvel-tray", MouseButton::left);
  EXPECT_EQ(t.driver->tray("quarvel-tray")->menu_opened, 0) << "no menu on a left click";
  t.driver->click_tray("quarvel-tray", MouseButton::right);
  EXPECT_EQ(t.driver->tray("quarvel-tray")->menu_opened, 1);
  // Two clicks produce four events, two for each click; index 1 is therefore the release of the
  // left button.
  ASSERT_EQ(tray_events.size(), 4u);
  EXPECT_EQ(tray_events[1].button_state, MouseButtonState::up);
  EXPECT_EQ(tray_events[1].button, MouseButton::left);

  auto found = t.handle().tray_by_id("quarvel-tray");
  ASSERT_TRUE(found);
  ASSERT_TRUE(found->set_menu(Menu{{*quit}}));
  // The menu had three entries, counting the separator. One entry now shows that set_menu replaces
  // the menu and does not add to it.
  EXPECT_EQ(t.driver->tray("quarvel-tray")->menu->entries.size(), 1u);
  EXPECT_FALSE(t.handle().tray_by_id("other"));
}

TEST(RunEvents, ExitWithoutCodeCanBePreventedThenACodedExitPasses) {
  std::vector<std::string> seen;
  int prevented = 0;
  Builder b;
  TestApp t;
  ASSERT_TRUE(t.build(std::move(b)));
  auto h = t.handle();
  // Declared outside the callback because the thread is started and joined during the ready event.
  std::thread worker;
  int code = t.app->run([&](const AppHandle& app, const RunEvent& e) {
    switch (e.kind) {
      case RunEvent::Kind::ready:
        seen.push_back("ready");
        // All four are queued before the loop takes the first: the coded ones arrive while
        // the exit is already decided, not after the loop has ended.
        worker = std::thread([app] {
          app.request_exit();
          app.request_exit();
          app.exit(3);
          app.exit(4);
        });
        // Joining inside the callback keeps the loop's thread busy until all the requests are in.
        worker.join();
        break;
      case RunEvent::Kind::exit_requested:
        seen.push_back(e.code ? "exit_requested " + std::to_string(*e.code)
                              : "exit_requested none");
        // The first request sees a count of 0 and is prevented; the second sees 1 and passes. A
        // request with a code would stop at the first condition and leave the count alone.
        if (!e.code && prevented++ == 0) e.prevent_exit();
        break;
      case RunEvent::Kind::exit:
        seen.push_back("exit");
        break;
    }
  });
  EXPECT_EQ(code, 0) << "the second request without a code went through";
  // The requests with codes 3 and 4 leave no entry: by the time they are taken, the second request
  // has settled the exit.
  EXPECT_EQ(seen, (std::vector<std::string>{"ready", "exit_requested none", "exit_requested none",
                                            "exit"}));
}

TEST(RunEvents, CodedExitEndsRunWithItsCodeAndExitComesOnce) {
  int exits = 0;
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  int code = t.app->run([&](const AppHandle& app, const RunEvent& e) {
    // The code travels from here through the exit request, where it is seen as 3, to the return
    // value of run. The later 5 changes neither the result nor the number of exit events.
    if (e.kind == RunEvent::Kind::ready) app.exit(3);
    if (e.kind == RunEvent::Kind::exit) ++exits;
    if (e.kind == RunEvent::Kind::exit_requested) {
      EXPECT_EQ(e.code, 3);
      app.exit(5);  // already on its way out: ignored
    }
  });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(exits, 1);
}

TEST(RunEvents, SigtermBecomesAnExitRequestWithoutCode) {
  std::vector<std::optional<int>> codes;
  Builder b;
  // By default SIGTERM ends the process, so the application has to be handling signals by the time
  // the ready event raises one.
  b.handle_signals(true);
  auto ctx = std::make_shared<StandInContext>();
  auto app = b.backend(headless::create()).build(ctx);
  ASSERT_TRUE(app);
  int code = app->run([&](const AppHandle& h, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::ready) ::raise(SIGTERM);
    if (e.kind == RunEvent::Kind::exit_requested) codes.push_back(e.code);
  });
  // Nothing prevents the request, so run returns, and an exit without a code counts as 0.
  EXPECT_EQ(code, 0);
  EXPECT_EQ(codes, std::vector<std::optional<int>>{std::nullopt});
}

TEST(RunEvents, FailingSetupHookEndsRunWith101) {
  Builder b;
  b.setup([](App&) -> Result<void> { return std::unexpected("tray"); });
  TestApp t;
  // The build succeeds because the hook runs later, inside run, which reports the failure through
  // its return value.
  ASSERT_TRUE(t.build(std::move(b)));
  // The empty callback is deliberate input: run has to cope without a listener.
  EXPECT_EQ(t.app->run({}), 101);
}

TEST(RunEvents, LastWindowDestroyedRequestsExitWithoutCode) {
  std::vector<std::optional<int>> requests;
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  ASSERT_TRUE(t.app->start([&](const AppHandle&, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::exit_requested) {
      requests.push_back(e.code);
      // Keeps the application going, so the test can check afterwards that no exit code was set.
      e.prevent_exit();
    }
  }));
  auto a = t.open("a");
  auto b = t.open("b");
  ASSERT_TRUE(a.destroy());
  // Window "b" is still open, so destroying "a" must not ask for an exit.
  EXPECT_TRUE(requests.empty());
  ASSERT_TRUE(b.destroy());
  EXPECT_EQ(requests, std::vector<std::optional<int>>{std::nullopt});
  EXPECT_FALSE(t.app->exit_code()) << "prevented";
}

TEST(Events, EmitReachesPagesAndNativeListeners) {
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  ASSERT_TRUE(t.app->start());
  t.open("main");
  t.open("indicator");
  auto h = t.handle();
  std::vector<std::string> native;
  auto id =
      h.listen("app-request-exit", [&](const Event& e) { native.push_back(e.payload.dump()); });
  h.once("app-request-exit", [&](const Event&) { native.push_back("once"); });

  // The first emission reaches both listeners in the order they were added; the second finds the
  // one-time listener gone.
  ASSERT_TRUE(h.emit("app-request-exit", nullptr));
  ASSERT_TRUE(h.emit("app-request-exit", Json{{"b", 1}, {"a", 2}}));
  // "b" comes before "a" in the text, so the payload keeps the order in which its members were
  // written and is not sorted.
  EXPECT_EQ(native, (std::vector<std::string>{"null", "once", R"({"b":1,"a":2})"}));
  h.unlisten(id);
  ASSERT_TRUE(h.emit("app-request-exit", nullptr));
  // Three entries were there before unlisten, and the third emission adds none. Pages are not
  // affected by it and still receive that event.
  EXPECT_EQ(native.size(), 3u);

  ASSERT_TRUE(h.emit_to("indicator", "plugin:windows:navigate", Json{{"path", "/x"}}));
  EXPECT_FALSE(h.emit("bad name!", nullptr));

  auto main_events = t.driver->received("main");
  auto ind_events = t.driver->received("indicator");
  EXPECT_EQ(main_events.size(), 3u);
  // Three broadcasts plus the one addressed to "indicator" make four, while "main" stays at three.
  // The refused name adds to neither.
  ASSERT_EQ(ind_events.size(), 4u);
  EXPECT_EQ(ind_events.back().name, "plugin:windows:navigate");
  EXPECT_EQ(ind_events.back().payload, (Json{{"path", "/x"}}));
}

TEST(Events, AFailingNativeListenerNeitherStopsTheOthersNorEscapesTheEmitter) {
  TestApp t;
  ASSERT_TRUE(t.build(Builder()));
  int reached = 0;
  // The throwing listener is registered first, so the second is reached only if the emitter
  // carries on after the exception.
  t.handle().listen("x", [](const Event&) { throw std::runtime_error("listener broke"); });
  t.handle().listen("x", [&](const Event&) { ++reached; });
  Result<void> r;
  EXPECT_NO_THROW(r = t.handle().emit("x", Json(1)));
  EXPECT_EQ(reached, 1);
  ASSERT_FALSE(r.has_value());
  // The emitter gets the failure as a result naming the event and the exception's text, although
  // the other listener was served.
  EXPECT_EQ(r.error(), "a listener of `x` failed: listener broke");
}

TEST(Events, EmitFromAWorkerReachesPagesThroughTheLoop) {
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  t.open("main");
  auto h = t.handle();
  std::thread([h] { (void)h.emit("gateway:status-changed", Json{{"status", "running"}}); }).join();
  // The emitting thread has been joined, so emit has returned; the page still has nothing because
  // the loop has not been pumped.
  EXPECT_TRUE(t.driver->received("main").empty());
  t.driver->pump();
  ASSERT_EQ(t.driver->received("main").size(), 1u);
}

TEST(Events, TypedRegistryGivesPluginFormNames) {
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  t.open("main");
  auto h = t.handle();
  // An event that was not recorded is refused. The single event received below confirms that this
  // attempt did not reach the page.
  EXPECT_FALSE(emit_typed(h, "windows", "window-destroyed", nullptr));
  EventRegistry::of(h).record("windows", "window-destroyed");
  ASSERT_TRUE(emit_typed(h, "windows", "window-destroyed", Json{{"window", {{"type", "main"}}}}));
  ASSERT_EQ(t.driver->received("main").size(), 1u);
  EXPECT_EQ(t.driver->received("main")[0].name, "plugin:windows:window-destroyed");
}

// Plugins mount their descriptions into one registry, whichever sets up first; a name mounted
// again stays one record, so an emission is delivered once, and only in the plugin form.
TEST(Events, PluginsShareOneTypedEventRegistry) {
  const TypedRegistry alpha{.plugin = "alpha", .events = {{"changed", "Change"}, {"gone", "Gone"}}};
  const TypedRegistry beta{.plugin = "beta", .events = {{"changed", "Change"}}};
  Builder b;
  for (const auto* registry : {&alpha, &beta}) {
    PluginSpec spec;
    spec.name = registry->plugin;
    // The set-up captures a pointer to the registry, which is fine because alpha and beta are
    // declared before the builder and the application and outlive both.
    spec.setup = [registry](const AppHandle& app) -> Result<void> {
      registry->mount_events(app);
      return {};
    };
    b.plugin(Plugin::create(std::move(spec)));
  }
  TestApp t;
  ASSERT_TRUE(t.build(std::move(b)));
  t.open("main");
  auto h = t.handle();
  // Mounts alpha a second time, after its plugin already did. A duplicate record would show up as
  // a second "plugin:alpha:changed" in the list below.
  alpha.mount_events(h);
  EXPECT_EQ(&EventRegistry::of(h), h.try_state<EventRegistry>().get());
  int bare = 0;
  // Listens for the name without its plugin prefix; the count must stay at 0 because typed events
  // travel under the full form.
  h.listen("changed", [&](const Event&) { ++bare; });

  ASSERT_TRUE(emit_typed(h, "alpha", "changed", Json(1)));
  ASSERT_TRUE(emit_typed(h, "beta", "changed", Json(2)));
  ASSERT_TRUE(emit_typed(h, "alpha", "gone", Json(3)));
  // "gone" is described by alpha alone, so beta may not emit it even though both share one
  // registry.
  EXPECT_FALSE(emit_typed(h, "beta", "gone", Json(4)));
  t.driver->pump();
  std::vector<std::string> names;
  for (const auto& e : t.driver->received("main")) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"plugin:alpha:changed", "plugin:beta:changed",
                                             "plugin:alpha:gone"}));
  EXPECT_EQ(bare, 0);
}

struct Counter {
  int value = 0;
};

TEST(State, FirstManageWins) {
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  auto h = t.handle();
  EXPECT_FALSE(h.try_state<Counter>());
  EXPECT_TRUE(h.manage(std::make_shared<Counter>(Counter{1})));
  // The second value is refused, not swapped in, so references to the first stay valid and the
  // lookup still gives 1.
  EXPECT_FALSE(h.manage(std::make_shared<Counter>(Counter{2})));
  EXPECT_EQ(h.state<Counter>().value, 1);
  EXPECT_FALSE(h.try_state<std::string>());
}

// State that refers back to its application through a weak handle is freed with it.
TEST(State, AWeakHandleReachesTheAppWhileItLivesAndDoesNotKeepItAlive) {
  struct BackReference {
    WeakAppHandle app;
  };
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  auto held = std::make_shared<BackReference>(BackReference{WeakAppHandle(t.handle())});
  ASSERT_TRUE(t.handle().manage(held));
  ASSERT_TRUE(t.handle().manage(std::make_shared<Counter>(Counter{7})));
  const std::weak_ptr<BackReference> watch = held;
  const WeakAppHandle weak = held->app;
  // From here the application is the sole owner of the state, so the watch pointer expires only if
  // the application really goes.
  held.reset();

  auto locked = weak.lock();
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->state<Counter>().value, 7);
  // A locked handle holds the application, so it has to be released before the drop below can free
  // anything.
  locked.reset();

  t.driver.reset();
  t.app.reset();
  EXPECT_FALSE(weak.lock().has_value());
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(WeakAppHandle().lock().has_value());
}

TEST(Windows, OperationsFromAWorkerAreCarriedOutOnTheLoop) {
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  auto w = t.open("main");
  // This thread pumps the loop, so its id is the one that work handed to the loop must report.
  auto loop_thread = std::this_thread::get_id();
  std::atomic<bool> done{false};
  Result<bool> visible = false;
  Result<PhysicalSize> size;
  std::thread::id ran_on;
  std::thread worker([&] {
    (void)w.hide();
    (void)w.set_size(LogicalSize{1200, 800});
    visible = w.is_visible();
    size = w.inner_size();
    ran_on = t.handle().run_on_main([] { return std::this_thread::get_id(); });
    done = true;
  });
  // The thread cannot be joined first: it waits for answers that only this pump produces, so
  // joining would block both. After the join its plain variables can be read without a race.
  ASSERT_TRUE(t.driver->pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(visible, Result<bool>(false));
  // A logical size of 1200 by 800 comes back as the same physical size, so the test relies on a
  // scale factor of 1.
  EXPECT_EQ(size, Result<PhysicalSize>(PhysicalSize{1200, 800}));
  EXPECT_EQ(ran_on, loop_thread);
}

// Asks `op` on a thread of its own. A call that never answers leaves its thread behind, and the
// test sees a future that is not ready.
template <class F>
auto ask_from_worker(F op) -> std::future<std::invoke_result_t<F>> {
  // The thread shares ownership of the promise, so this function can return while the operation is
  // still running.
  auto answer = std::make_shared<std::promise<std::invoke_result_t<F>>>();
  auto future = answer->get_future();
  // The operation must not throw, since nothing here passes an exception on to the future. Unlike
  // one from std::async, this future does not wait in its destructor, so an unanswered call fails
  // the test without hanging it.
  platform::start_detached_thread(
      "loop-asker", [answer, op = std::move(op)]() mutable { answer->set_value(op()); });
  return future;
}

// An upper limit, not a delay: wait_for returns as soon as the answer is there.
constexpr auto kAnswerBound = std::chrono::seconds(5);

TEST(LoopEnd, WorkersAskingWindowOperationsAfterRunReturnedGetAnError) {
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  std::optional<Window> main_window;
  std::future<Result<void>> asked_during_exit;
  int code = t.app->run([&](const AppHandle& app, const RunEvent& e) {
    if (e.kind == RunEvent::Kind::ready) {
      WindowConfig c;
      c.label = "main";
      auto w = app.create_window(c);
      ASSERT_TRUE(w);
      // A copy kept outside the callback, so the window can still be asked after run has returned.
      main_window = *w;
      app.exit(0);
    }
    if (e.kind == RunEvent::Kind::exit) {
      // The exit event holds the loop's thread: this request waits in the queue and must be
      // answered when the loop closes instead of being forgotten there.
      asked_during_exit = ask_from_worker([w = *main_window] { return w.set_title("late"); });
      // Gives the new thread time to queue its request while the loop's thread is held here. A
      // slower thread would ask after the loop ended and get the same error.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  ASSERT_EQ(code, 0);
  // Checked before get(), which would block forever on a request that was forgotten.
  ASSERT_EQ(asked_during_exit.wait_for(kAnswerBound), std::future_status::ready);
  EXPECT_EQ(asked_during_exit.get(), Result<void>(std::unexpected(AppHandle::kLoopEnded)));

  auto hide = ask_from_worker([w = *main_window] { return w.hide(); });
  ASSERT_EQ(hide.wait_for(kAnswerBound), std::future_status::ready);
  EXPECT_EQ(hide.get(), Result<void>(std::unexpected(AppHandle::kLoopEnded)));

  auto h = t.handle();
  auto monitors = ask_from_worker([h] { return h.monitors(); });
  ASSERT_EQ(monitors.wait_for(kAnswerBound), std::future_status::ready);
  // The list has no room for an error, so after the end of the loop it is simply empty.
  EXPECT_TRUE(monitors.get().empty());
  auto plain = ask_from_worker([h] {
    try {
      (void)h.run_on_main([] { return 1; });
      return std::string("ran");
    } catch (const AppHandle::LoopEnded& e) {
      return std::string(e.what());
    }
  });
  ASSERT_EQ(plain.wait_for(kAnswerBound), std::future_status::ready);
  // run_on_main returns the callable's own type, so it reports the ended loop by exception, with
  // the same text that the window operations return as an error.
  EXPECT_EQ(plain.get(), AppHandle::kLoopEnded);
}

TEST(LoopEnd, AWorkerWaitingForTheLoopIsAnsweredWhenTheAppIsDropped) {
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  ASSERT_TRUE(t.app->start());
  auto w = t.open("main");
  // Nothing pumps the loop after this point, so the request can be answered only by the teardown
  // below.
  auto pending = ask_from_worker([w] { return w.set_focus(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // queued, most likely
  t.driver.reset();
  t.app.reset();
  ASSERT_EQ(pending.wait_for(kAnswerBound), std::future_status::ready);
  EXPECT_EQ(pending.get(), Result<void>(std::unexpected(AppHandle::kLoopEnded)));
}

TEST(LoopEnd, AnExitAfterAStepwiseAppWasDroppedIsLoggedAndLeavesTheProcessRunning) {
  auto capture = log::testing::CapturedLog::global();
  ASSERT_TRUE(capture);
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  ASSERT_TRUE(t.app->start());
  auto h = t.handle();
  t.driver.reset();
  t.app.reset();
  // Discards what was logged before, so the count of one below covers the exit request alone.
  capture->take("shell::app");
  // The handle outlives the application here. The join makes sure the record is written before it
  // is read.
  std::thread([h] { h.exit(4); }).join();
  auto logged = capture->take_records("shell::app");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::error);
  EXPECT_EQ(logged[0].message,
            "Failed to deliver the exit request: the application was dropped; the request is "
            "ignored");
  EXPECT_EQ(log::testing::field_of(logged[0], "code"), "4");
}

TEST(LoopEnd, AFailingTaskReachesTheCallerAsItsOwnException) {
  TestApp t;
  ASSERT_TRUE(t.build(Builder{}));
  ASSERT_TRUE(t.app->start());
  auto h = t.handle();
  std::atomic<bool> done{false};
  std::string caught;
  std::thread worker([&] {
    try {
      (void)h.run_on_main([]() -> int { throw std::runtime_error("no such thing"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    // Set after the catch, so the loop is pumped until the outcome has been stored, whichever way
    // the call ended.
    done = true;
  });
  ASSERT_TRUE(t.driver->pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(caught, "no such thing");
}

// The lines a death test read from standard error, without the carriage returns of Windows'
// text mode.
std::vector<std::string> death_output_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  // getline drops the newline and also returns a last line that has none; empty output gives an
  // empty list. Reusing the moved-from string is fine because getline clears it first.
  for (std::string line; std::getline(in, line);) {
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

// The records as one line each on standard error, where a death test can read them.
class StderrOutput : public log::Output {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(const log::Record& r) override {
    std::string line = r.target + ": " + r.message;
    // Fields follow the message, so a record whose last field is the code ends in " code=7", which
    // the death test looks for.
    for (const auto& f : r.fields) line += " " + f.key + "=" + f.value;
    std::fprintf(stderr, "%s%s\n", r.level == log::Level::error ? "ERROR " : "", line.c_str());
  }
};

TEST(LoopEndDeathTest, AnExitAfterTheLoopEndedIsLoggedRunsTheDropHooksAndEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a fork,
  // which matters because the statement starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes tell the outcomes apart: 90 if the log could not be installed, 91 if the build
  // failed, 92 if the late exit returned, and 7 if it ended the process as expected.
  EXPECT_EXIT(
      {
        if (!log::install({std::make_shared<StderrOutput>()})) std::_Exit(90);
        PluginSpec spec;
        spec.name = "cleaner";
        spec.on_drop = [](const AppHandle&) { std::fprintf(stderr, "drop hook ran\n"); };
        Builder b;
        b.plugin(*Plugin::create(std::move(spec)));
        TestApp t;
        if (!t.build(std::move(b))) std::_Exit(91);
        (void)t.app->run([](const AppHandle& app, const RunEvent& e) {
          // Ends the loop normally first, so that the exit with code 7 below finds no loop to take
          // it.
          if (e.kind == RunEvent::Kind::ready) app.exit(0);
        });
        auto h = t.handle();
        std::thread([h] { h.exit(7); }).join();
        std::fprintf(stderr, "the exit request was queued\n");
        std::_Exit(92);
      },
      ::testing::ExitedWithCode(7), ::testing::Truly([](const std::string& output) {
        // The error record, with the code it could not deliver, and right after it the hook.
        const auto lines = death_output_lines(output);
        // Writing the bound as i + 1 keeps the look at the following line in range and avoids the
        // wrap-around that size() - 1 would give on empty output.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
          if (lines[i].starts_with("ERROR shell::app: Failed to deliver the exit request: the "
                                   "event loop has ended") &&
              lines[i].ends_with(" code=7") && lines[i + 1] == "drop hook ran")
            return true;
        return false;
      }));
}

}  // namespace
}  // namespace quarvel::shell
