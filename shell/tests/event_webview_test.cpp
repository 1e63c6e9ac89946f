// Pages' event listeners and emits, and child web views, reached as a page reaches them.
#include <gtest/gtest.h>

#include "shell/app_core.h"
#include "shell/tests/fixture.h"

namespace quarvel::shell {
namespace {

using testing::TestApp;

// Sends event, app-listener and child webview commands from headless pages, with two windows,
// `main` and `other`, so that what one page does can be checked against the other. A listener is
// given a channel number chosen by the test, and what it hears arrives as messages on that
// channel, which `got` reads after pumping the driver. `ok` and `error` send a command through
// `call` and report a failure when it ends the other way. Nothing works before `build`: the event
// tests call it first, and ChildWebviews calls it from SetUp.
class PageCommands : public ::testing::Test {
 protected:
  void build(Builder b = Builder(), headless::Options options = {}) {
    ASSERT_TRUE(t.build(std::move(b), std::move(options)));
    t.open("main");
    t.open("other");
  }
  InvokeResult call(const std::string& webview, const std::string& command, Json args) {
    return t.driver->invoke_wait(webview, command, std::move(args));
  }
  Json ok(const std::string& webview, const std::string& command, Json args) {
    auto r = call(webview, command, std::move(args));
    EXPECT_TRUE(r) << command << ": " << r.error().dump();
    return r ? *r : Json();
  }
  std::string error(const std::string& webview, const std::string& command, Json args) {
    auto r = call(webview, command, std::move(args));
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    // An empty text means either a success, reported just above, or an error that is not a string.
    return r || !r.error().is_string() ? std::string() : r.error().get<std::string>();
  }
  // The form a channel takes among a command's arguments; a plain text in its place is refused as
  // not being a channel.
  static Json channel(std::uint64_t id) { return Json{{"__quarvelChannel", id}}; }
  // Listens through the event plugin; answers the listener's id.
  EventId listen(const std::string& webview, const std::string& event, Json target,
                 std::uint64_t ch) {
    Json args{{"event", event}, {"handler", channel(ch)}};
    // A null target leaves the key out altogether, which makes a listener that hears events for
    // any target.
    if (!target.is_null()) args["target"] = std::move(target);
    return ok(webview, "plugin:event|listen", std::move(args)).get<EventId>();
  }
  // Reading does not use the messages up: a later call returns the earlier ones again with the new
  // ones after them, so tests compare the whole history of a channel.
  std::vector<Json> got(const std::string& webview, std::uint64_t ch) {
    t.driver->pump();
    return t.driver->channel_messages(webview, ch);
  }
  // The message an event listener gets: the event's name, that listener's own id and the payload.
  // Two listeners to one event therefore get messages that differ in the id.
  static Json event(const std::string& name, EventId id, Json payload) {
    return Json{{"event", name}, {"id", id}, {"payload", std::move(payload)}};
  }
  // Reads the application's own record, so a test can see that a listener is gone without emitting
  // anything.
  std::size_t page_listeners(const std::string& webview) {
    return t.handle().core()->page_listeners.count(webview);
  }

  TestApp t;
};

TEST_F(PageCommands, NativeEventsReachPageListenersThatHearTheirTarget) {
  build();
  const Json any = {{"kind", "Any"}};
  const EventId a = listen("main", "job", nullptr, 1);  // no target: any
  const EventId b = listen("main", "job", {{"kind", "Window"}, {"label", "other"}}, 2);
  const EventId c = listen("main", "job", {{"kind", "App"}}, 3);
  const EventId d = listen("other", "job", {{"kind", "WebviewWindow"}, {"label", "other"}}, 4);
  const EventId e = listen("other", "job", {{"kind", "AnyLabel"}, {"label", "main"}}, 5);
  listen("other", "another", any, 6);
  // A set drops duplicates, so a size of 5 shows that ids differ between pages as well as within
  // one.
  EXPECT_EQ(std::set<EventId>({a, b, c, d, e}).size(), 5u);

  // The target a listener names decides what it hears, not the page it sits on. Listener b is on
  // `main` but names the window `other`, so it gets this emit and the one to `other`; e is on
  // `other` but names `main`, so it gets this one and the one to `main`. Listener c names the
  // application and hears just this one, while a, without a target, hears all three.
  ASSERT_TRUE(t.handle().emit("job", Json{{"n", 1}}));
  ASSERT_TRUE(t.handle().emit_to("other", "job", 2));
  // Emitted away from the loop, as a command task would.
  std::thread([h = t.handle()] { ASSERT_TRUE(h.emit_to("main", "job", 3)); }).join();

  const Json one = {{"n", 1}};
  // `got` pumps the loop first, so the emit made on the other thread has arrived too, and the
  // messages stand in the order of the emits.
  EXPECT_EQ(got("main", 1),
            (std::vector<Json>{event("job", a, one), event("job", a, 2), event("job", a, 3)}));
  EXPECT_EQ(got("main", 2), (std::vector<Json>{event("job", b, one), event("job", b, 2)}));
  EXPECT_EQ(got("main", 3), (std::vector<Json>{event("job", c, one)}));
  EXPECT_EQ(got("other", 4), (std::vector<Json>{event("job", d, one), event("job", d, 2)}));
  EXPECT_EQ(got("other", 5), (std::vector<Json>{event("job", e, one), event("job", e, 3)}));
  // The target `Any` widens whom an event may be meant for, not its name: a listener to `another`
  // hears nothing of `job`.
  EXPECT_TRUE(got("other", 6).empty());
}

TEST_F(PageCommands, EventsAPageEmitsReachPagesButNeverNativeListeners) {
  build();
  int native = 0;
  t.handle().listen("note", [&](const Event&) { ++native; });
  const EventId in_main = listen("main", "note", nullptr, 1);
  const EventId app = listen("main", "note", {{"kind", "App"}}, 2);
  // Emptied so that the counts further down start with the emits that follow.
  t.driver->clear_received("main");
  t.driver->clear_received("other");

  EXPECT_EQ(ok("other", "plugin:event|emit", {{"event", "note"}, {"payload", "hi"}}), nullptr);
  // No payload is given here or in the next call, and the listeners then receive null.
  EXPECT_EQ(ok("other", "plugin:event|emit_to",
               {{"event", "note"}, {"target", {{"kind", "Window"}, {"label", "main"}}}}),
            nullptr);
  EXPECT_EQ(ok("other", "plugin:event|emit_to", {{"event", "note"}, {"target", {{"kind", "App"}}}}),
            nullptr);

  EXPECT_EQ(native, 0);
  // The listener without a target hears all three emits, those addressed to a window and to the
  // application included.
  EXPECT_EQ(got("main", 1),
            (std::vector<Json>{event("note", in_main, "hi"), event("note", in_main, nullptr),
                               event("note", in_main, nullptr)}));
  // The emit addressed to the window `main` is absent here: a listener that names the application
  // does not hear it, although it sits on that very page.
  EXPECT_EQ(got("main", 2),
            (std::vector<Json>{event("note", app, "hi"), event("note", app, nullptr)}));
  // The pages' own listeners hear the events meant for their page.
  ASSERT_EQ(t.driver->received("main").size(), 2u);
  EXPECT_EQ(t.driver->received("main")[0].payload, "hi");
  // A page hears its own plain emit; the two addressed elsewhere do not come back to it.
  ASSERT_EQ(t.driver->received("other").size(), 1u);

  // Native emits still reach native listeners.
  ASSERT_TRUE(t.handle().emit("note", 1));
  // Still 1 after three emits from a page and one from native code, so the listener was working
  // all along and the zero above was no accident.
  EXPECT_EQ(native, 1);
}

TEST_F(PageCommands, ListenersEndWithUnlistenTheirDocumentAndTheirWindow) {
  build();
  const EventId mine = listen("main", "tick", nullptr, 1);
  const EventId theirs = listen("other", "tick", nullptr, 2);
  listen("other", "tick", nullptr, 3);

  // Another page cannot take a listener away; taking one twice is harmless.
  ok("main", "plugin:event|unlisten", {{"event", "tick"}, {"eventId", theirs}});
  ok("main", "plugin:event|unlisten", {{"event", "tick"}, {"eventId", mine}});
  // The id is already gone, and `ok` demands a success all the same.
  ok("main", "plugin:event|unlisten", {{"event", "tick"}, {"eventId", mine}});
  ASSERT_TRUE(t.handle().emit("tick", 1));
  EXPECT_TRUE(got("main", 1).empty());
  // The listener that `main` tried to remove by its id still hears the event.
  EXPECT_EQ(got("other", 2).size(), 1u);

  // A reload gives a new document, which registers its own.
  listen("main", "tick", nullptr, 4);
  ASSERT_TRUE(t.handle().get_window("main")->navigate(t.handle().app_url("/main")));
  t.driver->pump();
  EXPECT_EQ(page_listeners("main"), 0u);
  // Both listeners of `other` remain: neither the attempt to remove one from `main` nor the reload
  // of `main` touched them.
  EXPECT_EQ(page_listeners("other"), 2u);
  ASSERT_TRUE(t.handle().get_window("other")->destroy());
  t.driver->pump();
  EXPECT_EQ(page_listeners("other"), 0u);
}

TEST_F(PageCommands, AppListenersReceiveThePayloadUntilRemoved) {
  build();
  // This kind of listener has no id of its own: the command answers null, and the listener is
  // removed later by its event and channel number.
  EXPECT_EQ(ok("main", "plugin:app|register_listener",
               {{"event", "back-button"}, {"handler", channel(7)}}),
            nullptr);
  ASSERT_TRUE(t.handle().emit("back-button", Json{{"canGoBack", false}}));
  // The message is the bare payload, without the name and id that the event plugin puts around it.
  EXPECT_EQ(got("main", 7), (std::vector<Json>{Json{{"canGoBack", false}}}));

  // Another page's channel of the same number is its own.
  ok("other", "plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 7}});
  ASSERT_TRUE(t.handle().emit("back-button", 2));
  // A second message shows that the removal asked for by `other` did not reach the listener of
  // `main`.
  EXPECT_EQ(got("main", 7).size(), 2u);
  ok("main", "plugin:app|remove_listener", {{"event", "back-button"}, {"channelId", 7}});
  ASSERT_TRUE(t.handle().emit("back-button", 3));
  // The third emit finds no listener, so the history stays at the two earlier messages.
  EXPECT_EQ(got("main", 7).size(), 2u);
}

TEST_F(PageCommands, EventArgumentsThatCannotWorkAreRefused) {
  build();
  const Json handler = channel(1);
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // The rows cover a missing key, a wrong type, an unknown kind of target, a kind that lacks its
  // label, an event name with a space or with nothing in it, and a negative id where an unsigned
  // one is needed. Whole texts are compared, so a change to the wording of an error has to be made
  // here too.
  const std::vector<Case> cases = {
      {"plugin:event|listen",
       {{"event", "x"}},
       "invalid args `handler` for command `listen`: command listen missing required key handler"},
      {"plugin:event|listen",
       {{"event", "x"}, {"handler", "cb"}},
       "invalid args `handler` for command `listen`: invalid type: string \"cb\", expected a "
       "channel"},
      {"plugin:event|listen",
       {{"event", "two words"}, {"handler", handler}},
       "invalid event name `two words`: use letters, digits, \"-\", \"/\", \":\" and \"_\""},
      {"plugin:event|listen",
       {{"event", "x"}, {"handler", handler}, {"target", {{"kind", "Tab"}}}},
       "invalid args `target` for command `listen`: unknown variant `Tab`, expected one of `Any`, "
       "`AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`"},
      {"plugin:event|listen",
       {{"event", "x"}, {"handler", handler}, {"target", {{"kind", "Window"}}}},
       "invalid args `target` for command `listen`: missing field `label`"},
      {"plugin:event|emit_to",
       {{"event", "x"}},
       "invalid args `target` for command `emit_to`: command emit_to missing required key target"},
      {"plugin:event|emit",
       {{"event", ""}},
       "invalid event name ``: use letters, digits, \"-\", \"/\", \":\" and \"_\""},
      {"plugin:event|unlisten",
       {{"event", "x"}, {"eventId", -1}},
       "invalid args `eventId` for command `unlisten`: invalid value: integer `-1`, expected u64"},
      {"plugin:app|register_listener",
       {{"event", "x"}},
       "invalid args `handler` for command `register_listener`: command register_listener missing "
       "required key handler"},
      {"plugin:app|remove_listener",
       {{"event", "x"}},
       "invalid args `channelId` for command `remove_listener`: command remove_listener missing "
       "required key channelId"},
  };
  for (const auto& c : cases) EXPECT_EQ(error("main", c.command, c.args), c.error) << c.args;
  // A refused `listen` must leave nothing registered behind.
  EXPECT_EQ(page_listeners("main"), 0u);
}

// ------------------------------------------------------------------------------- web views

class ChildWebviews : public PageCommands {
 protected:
  void SetUp() override {
    Builder b;
    b.on_page_load([this](const Webview& v, const PageLoadEvent& e) {
      loads.push_back(v.label() +
                      (e.kind == PageLoadEvent::Kind::started ? " started " : " done ") + e.url);
    });
    headless::Options options;
    // With a factor of 2 logical and physical numbers differ, so a value that was not converted
    // cannot pass unnoticed. At a factor of 1 both would be the same.
    options.monitors.front().scale_factor = 2.0;
    build(std::move(b), std::move(options));
    // Drops what the opening of the two windows reported, so that a test finds the reports of the
    // views it makes.
    loads.clear();
  }
  // A complete and valid set of options. Tests that need a bad or missing value change or erase
  // one key of it, so an error can come from that key alone.
  static Json options(const std::string& label, const std::string& url) {
    return Json{{"label", label},
                {"url", url},
                {"x", 10},
                {"y", 20},
                {"width", 300},
                {"height", 200},
                {"zoomHotkeysEnabled", true}};
  }
  Json create(const std::string& label, const std::string& url) {
    return ok("main", "plugin:webview|create_webview",
              {{"windowLabel", "main"}, {"options", options(label, url)}});
  }
  std::vector<std::string> loads;
};

TEST_F(ChildWebviews, ARemotePageLoadsWithItsReportsAndCannotReachCommands) {
  // The address is brought into its normal form before it is reported: the host in lower case, the
  // port 443 dropped because it is the default of https, and the space written as %20.
  EXPECT_EQ(create("browser", "https://Example.test:443/a b"), nullptr);
  t.driver->pump();
  EXPECT_EQ(loads, (std::vector<std::string>{"browser started https://example.test/a%20b",
                                             "browser done https://example.test/a%20b"}));
  auto view = t.driver->webview("browser");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->window, "main");
  // The driver shows the same numbers as the options gave, since both are in logical units.
  EXPECT_EQ(view->bounds, (Bounds{{10, 20}, {300, 200}}));
  EXPECT_EQ(t.driver->window("main")->child_webviews, std::vector<std::string>{"browser"});

  EXPECT_EQ(error("browser", "plugin:app|version", Json::object()),
            "Command plugin:app|version not allowed by ACL");
  // Not even when it is sent to an address of the application's own.
  ASSERT_TRUE(t.handle().get_webview("browser")->navigate(t.handle().app_url("/main")));
  // Lets the navigation happen first, so that the next command really comes from the view at its
  // new address.
  t.driver->pump();
  EXPECT_EQ(error("browser", "plugin:app|version", Json::object()),
            "Command plugin:app|version not allowed by ACL");

  // A window's own webview carries the window's label and stands before the child view. The
  // question comes from `other`, and the answer still covers both windows.
  EXPECT_EQ(ok("other", "plugin:webview|get_all_webviews", Json::object()),
            (Json{{{"windowLabel", "main"}, {"label", "main"}},
                  {{"windowLabel", "main"}, {"label", "browser"}},
                  {{"windowLabel", "other"}, {"label", "other"}}}));
}

TEST_F(ChildWebviews, OnlyOtherSitesOrABlankPageAreShown) {
  const std::string bad = "invalid args `options` for command `create_webview`: ";
  // Upper-case letters and the port 80 written out do not hide the application's own host: the
  // second address is refused like the first. `about:srcdoc` is refused although `about:blank` is
  // shown, so the scheme alone does not decide. `/main` fails earlier, as it is no full address.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://quarvel.localhost/main", bad + "a webview cannot show the application's own pages"},
      {"HTTP://QUARVEL.localhost:80/x", bad + "a webview cannot show the application's own pages"},
      {"file:///etc/passwd", bad + "a webview shows http and https pages only, not `file:`"},
      {"javascript:alert(1)", bad + "a webview shows http and https pages only, not `javascript:`"},
      {"data:text/html,hi", bad + "a webview shows http and https pages only, not `data:`"},
      {"about:srcdoc", bad + "a webview shows http and https pages only, not `about:`"},
      {"/main", bad + "invalid url `/main`: relative URL without a base"},
  };
  // A fresh label for each address, v0, v1 and so on, so that no refusal can come from a label
  // already in use.
  int n = 0;
  for (const auto& [url, text] : refused)
    EXPECT_EQ(
        error("main", "plugin:webview|create_webview",
              {{"windowLabel", "main"}, {"options", options("v" + std::to_string(n++), url)}}),
        text)
        << url;
  // A refused view must not be left behind in the window.
  EXPECT_TRUE(t.driver->window("main")->child_webviews.empty());

  EXPECT_EQ(create("blank", "about:blank"), nullptr);
  Json no_url = options("also-blank", "");
  // The key is erased because a missing address is the case meant here, not an empty one. It gives
  // a blank page.
  no_url.erase("url");
  ok("main", "plugin:webview|create_webview", {{"windowLabel", "main"}, {"options", no_url}});
  EXPECT_EQ(t.driver->webview("also-blank")->url, "about:blank");

  // The label was taken by the blank view made above, and the options are otherwise valid, so the
  // label is what is refused.
  EXPECT_EQ(error("main", "plugin:webview|create_webview",
                  {{"windowLabel", "main"}, {"options", options("blank", "about:blank")}}),
            "a webview with label `blank` already exists");
  EXPECT_EQ(error("main", "plugin:webview|create_webview",
                  {{"windowLabel", "gone"}, {"options", options("x", "about:blank")}}),
            "window `gone` not found");
  Json negative = options("x", "about:blank");
  negative["width"] = -1;
  EXPECT_EQ(error("main", "plugin:webview|create_webview",
                  {{"windowLabel", "main"}, {"options", negative}}),
            bad + "invalid value: integer `-1`, expected a finite number of at least 0");
}

TEST_F(ChildWebviews, PlacedShownHiddenAndClosedInTheWindowsUnits) {
  create("browser", "https://example.test/");
  const Json label = {{"label", "browser"}};
  // The window's scale factor is 2: bounds are kept in logical units, answered in physical ones.
  EXPECT_EQ(ok("main", "plugin:webview|webview_position", label), (Json{{"x", 20}, {"y", 40}}));
  // The logical size of 300 by 200 times the factor 2.
  EXPECT_EQ(ok("main", "plugin:webview|webview_size", label),
            (Json{{"width", 600}, {"height", 400}}));

  ok("main", "plugin:webview|set_webview_position",
     {{"label", "browser"}, {"value", {{"Physical", {{"x", 100}, {"y", 50}}}}}});
  ok("main", "plugin:webview|set_webview_size",
     {{"label", "browser"}, {"value", {{"Logical", {{"width", 320.5}, {"height", 240}}}}}});
  // The physical position 100, 50 is divided by 2 and kept as 50, 25. The size was given in
  // logical units, so it is kept as it came, fraction included.
  EXPECT_EQ(t.driver->webview("browser")->bounds, (Bounds{{50, 25}, {320.5, 240}}));
  EXPECT_EQ(error("main", "plugin:webview|set_webview_size",
                  {{"label", "browser"}, {"value", {{"Inches", {{"width", 1}, {"height", 1}}}}}}),
            "invalid args `value` for command `set_webview_size`: unknown variant `Inches`, "
            "expected `Logical` or `Physical`");
  EXPECT_EQ(error("main", "plugin:webview|set_webview_position",
                  {{"label", "browser"}, {"value", {{"Logical", {{"x", 1}}}}}}),
            "invalid args `value` for command `set_webview_position`: missing field `y`");
  // The same reading as a window's: physical pixels are whole, every value is bounded, but a
  // child view may be collapsed to nothing.
  EXPECT_EQ(error("main", "plugin:webview|set_webview_position",
                  {{"label", "browser"}, {"value", {{"Physical", {{"x", 0.5}, {"y", 1}}}}}}),
            "invalid args `value` for command `set_webview_position`: invalid type: floating "
            "point `0.5`, expected i64");
  // The value is a finite number, so it is the upper bound of 1000000 that refuses it.
  EXPECT_EQ(
      error("main", "plugin:webview|set_webview_size",
            {{"label", "browser"}, {"value", {{"Logical", {{"width", 1e300}, {"height", 1}}}}}}),
      "invalid args `value` for command `set_webview_size`: invalid value: floating point "
      "`1e+300`, expected width from 0 to 1000000");
  ok("main", "plugin:webview|set_webview_size",
     {{"label", "browser"}, {"value", {{"Physical", {{"width", 0}, {"height", 0}}}}}});
  // Zero is allowed here, so hiding a view and collapsing it are two separate things.
  EXPECT_EQ(t.driver->webview("browser")->bounds.size, (LogicalSize{0, 0}));

  ok("main", "plugin:webview|webview_hide", label);
  EXPECT_FALSE(t.driver->webview("browser")->visible);
  ok("main", "plugin:webview|webview_show", label);
  EXPECT_TRUE(t.driver->webview("browser")->visible);

  // Without a label the command acts on the page that sent it, here `main`, and leaves the child
  // view alone.
  ok("main", "plugin:webview|internal_toggle_devtools", Json::object());
  EXPECT_TRUE(t.driver->webview("main")->devtools);
  EXPECT_FALSE(t.driver->webview("browser")->devtools);

  // `other` is the own webview of the window `other`, so this command may not close it.
  EXPECT_EQ(error("main", "plugin:webview|webview_close", {{"label", "other"}}),
            "a window's own webview closes with its window");
  ok("main", "plugin:webview|webview_close", label);
  // The driver no longer has the view, and the next command reports its label as not found.
  EXPECT_FALSE(t.driver->webview("browser"));
  EXPECT_EQ(error("main", "plugin:webview|webview_size", label), "webview `browser` not found");
}

}  // namespace
}  // namespace quarvel::shell
