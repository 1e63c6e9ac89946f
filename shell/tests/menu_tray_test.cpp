// The shell's own menu and tray plugins, reached as a page reaches them: menus built from items
// the page holds, shown by tray icons and windows, and the page told of what the user chooses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/tests/fixture.h"

namespace quarvel::shell {
namespace {

using testing::TestApp;

// A menu as text, one entry a line, submenus indented: "id text [ctrl+O] (x) {icon} -off".
void describe(const Menu& menu, const std::string& indent, std::string& out) {
  for (const auto& entry : menu.entries) {
    // An entry is a variant. Whatever is not a MenuItem has no id or text to print, so it becomes
    // a bare "---" line and takes no part in the rest of the loop.
    const auto* item = std::get_if<MenuItem>(&entry);
    if (item == nullptr) {
      out += indent + "---\n";
      continue;
    }
    out += indent + item->id + " " + item->text;
    if (item->accelerator) out += " [" + to_string(*item->accelerator) + "]";
    // The check state is optional and so has three outcomes: no state prints nothing, false prints
    // " ( )" and true prints " (x)". Testing only the value would confuse a plain item with an
    // unchecked one.
    if (item->checked) out += *item->checked ? " (x)" : " ( )";
    // Only the width stands for the icon, so a 2 by 2 picture prints " {2}". Tests that care about
    // the pixels compare rgba themselves.
    if (item->icon) out += " {" + std::to_string(item->icon->width) + "}";
    if (!item->enabled) out += " -off";
    out += "\n";
    // The recursion comes after the item's own line has ended, so children follow their parent,
    // two spaces deeper at each level.
    if (item->submenu) describe(*item->submenu, indent + "  ", out);
  }
}
// No menu and a menu without entries both give an empty string. A test that must tell them apart
// looks at the optional itself.
std::string describe(const std::optional<Menu>& menu) {
  std::string out;
  if (menu) describe(*menu, "", out);
  return out;
}

// Each test gets a fresh application with one open page, "main", and talks to it by the commands a
// page would send. The helpers split the answers by what the test expects: ok() for success,
// error() for refusal, call() when the test judges for itself.
class MenuTray : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here also keeps the test body from running, so no test works on an
    // application that was not built.
    ASSERT_TRUE(t.build(Builder()));
    t.open("main");
  }
  InvokeResult call(const std::string& command, Json args, const std::string& webview = "main") {
    return t.driver->invoke_wait(webview, command, std::move(args));
  }
  // A refusal is recorded but does not stop the test; the caller then gets a null Json. The error
  // is read only when the check fails, because the streamed message is not evaluated otherwise.
  Json ok(const std::string& command, Json args, const std::string& webview = "main") {
    auto r = call(command, std::move(args), webview);
    EXPECT_TRUE(r) << command << ": " << r.error().dump();
    return r ? *r : Json();
  }
  // Gives back an empty string when the command succeeded or its error is not a string. Callers
  // look for non-empty text, so their own comparison fails as well.
  std::string error(const std::string& command, Json args) {
    auto r = call(command, std::move(args));
    EXPECT_FALSE(r) << command << " answered " << (r ? r->dump() : "");
    return r || !r.error().is_string() ? std::string() : r.error().get<std::string>();
  }
  // Makes an item and answers its [rid, kind].
  Json item(const std::string& kind, Json options) {
    Json args{{"kind", kind}, {"options", std::move(options)}};
    Json made = ok("plugin:menu|new", args);
    // The rid comes from the answer and the kind from the request. This pair is how a page names
    // an existing item in "items", "item" and "menu" arguments.
    return Json::array({made.at(0), kind});
  }
  // The payloads of the events of that name the page has received.
  std::vector<Json> heard(const std::string& name, const std::string& webview = "main") {
    // The list is gathered afresh at each call from what the webview has received, in the order
    // received. Earlier events stay in it, so a later call counts them too.
    std::vector<Json> out;
    for (const auto& e : t.driver->received(webview))
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  TestApp t;
};

TEST_F(MenuTray, APageBuildsATrayMenuAndHearsWhatIsChosen) {
  // Sixteen bytes are 2 x 2 pixels of four channels each; the same value throughout makes the
  // pixel check below a single comparison.
  Json icon =
      ok("plugin:image|new", {{"rgba", std::vector<int>(16, 200)}, {"width", 2}, {"height", 2}});
  // The portable modifier "CmdOrCtrl" is expected to show as "Ctrl" in the description below.
  Json open = item("MenuItem", {{"id", "open"}, {"text", "Open"}, {"accelerator", "CmdOrCtrl+O"}});
  Json mute = item("Check", {{"id", "mute"}, {"text", "Mute"}, {"checked", false}});
  Json line = item("Predefined", {{"item", "Separator"}});
  // The child is given as a plain description instead of a handle. An items list takes either
  // form, and the child is made along with its parent.
  Json more =
      item("Submenu",
           {{"id", "more"}, {"text", "More"}, {"items", {{{"id", "about"}, {"text", "About"}}}}});
  Json pic = item("Icon", {{"id", "pic"}, {"text", "Picture"}, {"icon", icon}, {"enabled", false}});
  // The id and text given here replace the predefined ones, but the item keeps its behaviour and
  // its Ctrl+Q, which is not asked for here yet appears in the expected text.
  Json quit = item("Predefined", {{"id", "leave"}, {"item", "Quit"}, {"text", "Leave"}});
  Json menu = item("Menu", {{"items", {open, mute, line, more, pic}}});
  // The menu was made without this item, so the last expected line shows that append puts it after
  // the five already there.
  ASSERT_EQ(ok("plugin:menu|append", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {quit}}}),
            Json(nullptr));

  Json tray = ok("plugin:tray|new", {{"options",
                                      {{"id", "page-tray"},
                                       {"icon", icon},
                                       {"menu", menu},
                                       {"tooltip", "Quarvel"},
                                       {"title", "Q"}}}});
  // The answer is a pair, the handle's rid first and the icon's id second.
  ASSERT_EQ(tray.at(1), "page-tray");
  auto snap = t.driver->tray("page-tray");
  // Fatal, because the lines below dereference the snapshot.
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->tooltip, "Quarvel");
  EXPECT_EQ(snap->title, "Q");
  ASSERT_TRUE(snap->icon);
  EXPECT_EQ(snap->icon->rgba, std::vector<std::uint8_t>(16, 200));
  EXPECT_EQ(describe(snap->menu),
            "open Open [Ctrl+O]\n"
            "mute Mute ( )\n"
            "---\n"
            "more More\n"
            "  about About\n"
            "pic Picture {2} -off\n"
            "leave Leave [Ctrl+Q]\n");

  // A change to an item shows at once in the tray that shows it.
  ASSERT_EQ(ok("plugin:menu|set_text", {{"rid", open[0]}, {"kind", "MenuItem"}, {"text", "Show"}}),
            Json(nullptr));
  ASSERT_EQ(ok("plugin:menu|set_enabled", {{"rid", pic[0]}, {"kind", "Icon"}, {"enabled", true}}),
            Json(nullptr));
  ASSERT_TRUE(t.driver->click_tray_menu_item("page-tray", "open"));
  // Three clicks, an odd number, take the mark from off to on, off and on again, so it must end
  // checked. Two would leave it as it began and prove nothing.
  ASSERT_TRUE(t.driver->click_tray_menu_item("page-tray", "mute"));
  ASSERT_TRUE(t.driver->click_tray_menu_item("page-tray", "mute"));
  ASSERT_TRUE(t.driver->click_tray_menu_item("page-tray", "mute"));
  // The events are read only after the driver has been pumped; the other clicks in this test keep
  // the same order.
  t.driver->pump();
  const Json open_id{{"id", "open"}};
  const Json mute_id{{"id", "mute"}};
  // One event for each click, in click order, carrying the id alone. The new check state is not in
  // the payload, so a page has to ask for it with is_checked.
  EXPECT_EQ(heard("menu:activated"), (std::vector<Json>{open_id, mute_id, mute_id, mute_id}));
  // The check mark follows the clicks, in the page's view and in the tray.
  EXPECT_EQ(ok("plugin:menu|is_checked", {{"rid", mute[0]}, {"kind", "Check"}}), true);
  // The snapshot is taken anew, since the one above was made before the changes. The prefix covers
  // both the new text and the mark.
  EXPECT_TRUE(describe(t.driver->tray("page-tray")->menu)
                  .starts_with("open Show [Ctrl+O]\nmute Mute (x)\n---\nmore"));

  t.driver->click_tray("page-tray", MouseButton::left);
  t.driver->pump();
  auto clicks = heard("tray:event");
  // One click makes two events, the press and then the release. The size check is fatal because
  // both are indexed below.
  ASSERT_EQ(clicks.size(), 2u);
  EXPECT_EQ(clicks[0], (Json{{"type", "Click"},
                             {"id", "page-tray"},
                             {"position", {{"x", 0}, {"y", 0}}},
                             {"button", "Left"},
                             {"buttonState", "Down"}}));
  EXPECT_EQ(clicks[1]["buttonState"], "Up");

  // Another page hears nothing of it.
  t.open("other");
  // The second page is already open when this click happens, so an empty list means the event was
  // not sent to it, not that it came too late.
  ASSERT_TRUE(t.driver->click_tray_menu_item("page-tray", "open"));
  t.driver->pump();
  EXPECT_TRUE(heard("menu:activated", "other").empty());

  // The predefined Quit asks the application to exit.
  EXPECT_FALSE(t.app->exit_code());
  ASSERT_TRUE(t.driver->click_tray_menu_item("page-tray", "leave"));
  t.driver->pump();
  EXPECT_EQ(t.app->exit_code(), 0);
}

TEST_F(MenuTray, MenusAreEditedInPlace) {
  Json a = item("MenuItem", {{"id", "a"}, {"text", "A"}});
  Json b = item("MenuItem", {{"id", "b"}, {"text", "B"}});
  Json c = item("Check", {{"id", "c"}, {"text", "C"}, {"checked", true}});
  Json sub = item("Submenu", {{"id", "sub"}, {"text", "Sub"}, {"items", {c}}});
  Json menu = item("Menu", {{"items", {a}}});
  // Adds the menu's own rid and kind to the arguments of a call. Given {} it starts from a null
  // Json, which turns into an object at the first key.
  auto with = [&](Json args) {
    args["rid"] = menu[0];
    args["kind"] = "Menu";
    return args;
  };
  // The tray is made while the menu holds only "a", so each description below also shows that the
  // tray follows later edits.
  ASSERT_TRUE(call("plugin:tray|new", {{"options", {{"id", "edit"}, {"menu", menu}}}}));
  // Traced: [a] becomes [b, a] by the prepend, then [b, sub, a] by the insert at position 1,
  // counted from zero.
  ASSERT_TRUE(call("plugin:menu|prepend", with({{"items", {b}}})));
  ASSERT_TRUE(call("plugin:menu|insert", with({{"items", {sub}}, {"position", 1}})));
  EXPECT_EQ(describe(t.driver->tray("edit")->menu), "b B\nsub Sub\n  c C (x)\na A\n");

  // Items come back as new handles: [rid, id, kind].
  Json items = ok("plugin:menu|items", with({}));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1][1], "sub");
  EXPECT_EQ(items[1][2], "Submenu");
  EXPECT_EQ(ok("plugin:menu|text", {{"rid", items[1][0]}, {"kind", "Submenu"}}), "Sub");
  // "c" is not among the menu's own three items but inside "sub", so the search has to go down
  // into submenus.
  Json found = ok("plugin:menu|get", with({{"id", "c"}}));
  EXPECT_EQ(found[1], "c");
  // An unknown id is an ordinary answer, null, and not an error.
  EXPECT_EQ(ok("plugin:menu|get", with({{"id", "nowhere"}})), Json(nullptr));

  Json removed = ok("plugin:menu|remove_at", with({{"position", 0}}));
  EXPECT_EQ(removed[1], "b");
  // Two items are left, so position 9 names none. Removing there answers null, whereas inserting
  // past the end is an error.
  EXPECT_EQ(ok("plugin:menu|remove_at", with({{"position", 9}})), Json(nullptr));
  // Removal by handle takes the [rid, kind] pair, not an id or a position.
  ASSERT_TRUE(call("plugin:menu|remove", with({{"item", a}})));
  EXPECT_EQ(describe(t.driver->tray("edit")->menu), "sub Sub\n  c C (x)\n");
  // The same item in two places is one item.
  ASSERT_TRUE(call("plugin:menu|append", with({{"items", {c}}})));
  ASSERT_TRUE(
      call("plugin:menu|set_checked", {{"rid", c[0]}, {"kind", "Check"}, {"checked", false}}));
  ASSERT_TRUE(call("plugin:menu|set_accelerator",
                   {{"rid", c[0]}, {"kind", "Check"}, {"accelerator", "Alt+F5"}}));
  EXPECT_EQ(describe(t.driver->tray("edit")->menu),
            "sub Sub\n  c C [Alt+F5] ( )\nc C [Alt+F5] ( )\n");
  // A tray without a menu no longer follows the menu's changes.
  Json tray = ok("plugin:tray|get_by_id", {{"id", "edit"}});
  ASSERT_TRUE(call("plugin:tray|set_menu", {{"rid", tray}, {"menu", nullptr}}));
  EXPECT_FALSE(t.driver->tray("edit")->menu);
  // The menu still exists and still holds "c", so this change would bring it back if the tray were
  // still tied to it.
  ASSERT_TRUE(call("plugin:menu|set_text", {{"rid", c[0]}, {"kind", "Check"}, {"text", "D"}}));
  EXPECT_FALSE(t.driver->tray("edit")->menu);
}

TEST_F(MenuTray, WrongItemsAndArgumentsAreRefused) {
  // A resource of another type. Its rid is valid, which lets a case below show that the type is
  // checked as well as the number.
  Json image = ok("plugin:image|new", {{"rgba", {0, 0, 0, 0}}, {"width", 1}, {"height", 1}});
  Json a = item("MenuItem", {{"id", "a"}, {"text", "A"}});
  Json sub = item("Submenu", {{"text", "S"}});
  Json inner = item("Submenu", {{"text", "I"}});
  // Null options are accepted for a Menu and make an empty one; the cases below rely on it having
  // no items.
  Json menu = item("Menu", Json(nullptr));
  // With "inner" inside "sub", putting "sub" into "inner" would close a loop through two menus.
  // The cases try that and the direct loop of "sub" into itself.
  ASSERT_TRUE(
      call("plugin:menu|append", {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", {inner}}}));
  struct Case {
    const char* command;
    Json args;
    // A fragment to be found anywhere in the error, so the rest of the wording is free to change.
    const char* says;
  };
  // All cases share the handles made above and run in order. Each must leave them untouched, or a
  // later one would meet another state: the remove case, for instance, needs the refused inserts
  // to have added nothing.
  const Case cases[] = {
      {"new", {{"kind", "Bar"}}, "unknown variant `Bar`"},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"accelerator", "Hyper+Q"}}}},
       "unknown modifier"},
      {"new", {{"kind", "MenuItem"}, {"options", {{"id", ""}}}}, "cannot be empty"},
      {"new", {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}}, "not available here"},
      {"new", {{"kind", "Predefined"}}, "missing field `item`"},
      {"new", {{"kind", "MenuItem"}, {"options", {{"items", Json::array()}}}}, "holds items"},
      {"new", {{"kind", "Icon"}, {"options", {{"icon", {1, 2}}}}}, "not a PNG image"},
      {"append", {{"rid", a[0]}, {"kind", "MenuItem"}, {"items", {a}}}, "holds no items"},
      {"append", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {menu}}}, "use a Submenu"},
      {"append", {{"rid", inner[0]}, {"kind", "Submenu"}, {"items", {sub}}}, "cannot hold itself"},
      {"append", {{"rid", sub[0]}, {"kind", "Submenu"}, {"items", {sub}}}, "cannot hold itself"},
      {"append", {{"rid", a[0]}, {"kind", "Check"}, {"items", {a}}}, "is a MenuItem, not a Check"},
      {"append", {{"rid", image}, {"kind", "Menu"}, {"items", {a}}}, "is a image"},
      {"insert",
       {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {a}}, {"position", 3}},
       "past the end"},
      {"remove", {{"rid", menu[0]}, {"kind", "Menu"}, {"item", a}}, "does not hold"},
      {"set_checked",
       {{"rid", a[0]}, {"kind", "MenuItem"}, {"checked", true}},
       "not available on a MenuItem"},
      {"set_text", {{"rid", menu[0]}, {"kind", "Menu"}, {"text", "x"}}, "not available on a Menu"},
      {"set_accelerator",
       {{"rid", a[0]}, {"kind", "MenuItem"}, {"accelerator", "Ctrl+"}},
       "has no key"},
      {"set_as_app_menu", {{"rid", sub[0]}}, "not available on a Submenu"},
      {"set_as_help_menu_for_nsapp", {{"rid", menu[0]}}, "not available on a Menu"},
  };
  for (const auto& c : cases) {
    auto text = error(std::string("plugin:menu|") + c.command, c.args);
    EXPECT_NE(text.find(c.says), std::string::npos)
        << c.command << " " << c.args.dump() << ": " << text;
  }
  // Nothing of it changed the menus.
  EXPECT_EQ(ok("plugin:menu|items", {{"rid", menu[0]}, {"kind", "Menu"}}), Json::array());
  EXPECT_EQ(ok("plugin:menu|items", {{"rid", sub[0]}, {"kind", "Submenu"}}).size(), 1u);
}

TEST_F(MenuTray, TrayIconsAreFoundChangedAndRemovedById) {
  Json made = ok("plugin:tray|new", {{"options", {{"id", "t"}}}});
  // A taken id is refused; the existing icon is not replaced.
  EXPECT_NE(error("plugin:tray|new", {{"options", {{"id", "t"}}}}).find("already exists"),
            std::string::npos);
  Json generated = ok("plugin:tray|new", Json::object());
  EXPECT_TRUE(generated.at(1).get<std::string>().starts_with("quarvel-tray-")) << generated;
  Json again = ok("plugin:tray|get_by_id", {{"id", "t"}});
  ASSERT_TRUE(again.is_number()) << again;
  // Each lookup makes a new handle, so two rids now lead to the same icon. The test changes it
  // through the second and later closes the first.
  EXPECT_NE(again, made[0]);
  EXPECT_EQ(ok("plugin:tray|get_by_id", {{"id", "none"}}), Json(nullptr));

  const Json& rid = again;
  // Each pair is copied into the loop's variables, so the shared rid can be added to args. Every
  // setter is expected to answer null.
  for (auto [command, args] : std::vector<std::pair<std::string, Json>>{
           {"set_tooltip", {{"tooltip", "tip"}}},
           {"set_title", {{"title", "title"}}},
           {"set_visible", {{"visible", false}}},
           {"set_temp_dir_path", {{"path", "/tmp/quarvel-tray-icons"}}},
           {"set_show_menu_on_left_click", {{"onLeft", false}}},
           {"set_icon", {{"icon", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}}}}},
           {"set_icon_as_template", {{"asTemplate", true}}},
       }) {
    args["rid"] = rid;
    EXPECT_EQ(ok("plugin:tray|" + command, args), Json(nullptr)) << command;
  }
  auto snap = t.driver->tray("t");
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->tooltip, "tip");
  EXPECT_EQ(snap->title, "title");
  EXPECT_FALSE(snap->visible);
  EXPECT_EQ(snap->temp_dir, "/tmp/quarvel-tray-icons");
  EXPECT_FALSE(snap->menu_on_left_click);
  ASSERT_TRUE(snap->icon);
  EXPECT_EQ(snap->icon->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // Null clears the tooltip, which differs from setting it to an empty text.
  ASSERT_TRUE(call("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", nullptr}}));
  EXPECT_FALSE(t.driver->tray("t")->tooltip);

  // Closing a handle leaves the icon; removing the icon leaves handles that find nothing.
  ASSERT_TRUE(call("plugin:resources|close", {{"rid", made[0]}}));
  EXPECT_TRUE(t.driver->tray("t"));
  ASSERT_EQ(ok("plugin:tray|remove_by_id", {{"id", "t"}}), Json(nullptr));
  EXPECT_FALSE(t.driver->tray("t"));
  EXPECT_FALSE(t.handle().tray_by_id("t"));
  // The handle itself is still open and remembers the id, so the error names the missing icon and
  // not an unknown rid.
  EXPECT_EQ(error("plugin:tray|set_title", {{"rid", rid}, {"title", "x"}}),
            "tray icon `t` not found");
  EXPECT_EQ(error("plugin:tray|remove_by_id", {{"id", "t"}}), "tray icon `t` not found");
  // The id is free again.
  EXPECT_TRUE(call("plugin:tray|new", {{"options", {{"id", "t"}}}}));
}

TEST_F(MenuTray, WindowsShowTheApplicationsMenuOrTheirOwn) {
  // Opened before the application menu is set, so that menu has to reach windows that already
  // exist.
  t.open("second");
  Json first = ok("plugin:menu|create_default", Json::object());
  ASSERT_EQ(first.size(), 2u);
  // Null because no application menu was set before this one; the later call, which replaces it,
  // answers with a handle.
  EXPECT_EQ(ok("plugin:menu|set_as_app_menu", {{"rid", first[0]}}), Json(nullptr));
  const std::string defaults = describe(t.driver->window("main")->menu);
  EXPECT_NE(defaults.find("File\n"), std::string::npos) << defaults;
  EXPECT_NE(defaults.find("Quit Quarvel [Ctrl+Q]"), std::string::npos) << defaults;
  EXPECT_NE(defaults.find("Copy [Ctrl+C]"), std::string::npos) << defaults;
  EXPECT_EQ(describe(t.driver->window("second")->menu), defaults);

  Json own = item("Menu", {{"items", {{{"id", "x"}, {"text", "X"}}}}});
  // From here "second" has a menu of its own, while "main" goes on showing the application's.
  EXPECT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", own[0]}, {"window", "second"}}),
            Json(nullptr));
  EXPECT_EQ(describe(t.driver->window("second")->menu), "x X\n");
  EXPECT_EQ(describe(t.driver->window("main")->menu), defaults);
  // The menu it replaces comes back as a handle.
  Json previous = ok("plugin:menu|set_as_app_menu", {{"rid", own[0]}});
  // Compared by id, because the handle that comes back need not have the rid it was made with.
  EXPECT_EQ(previous.at(1), first[1]);
  EXPECT_EQ(describe(t.driver->window("main")->menu), "x X\n");

  // A context menu at a logical point of the caller's window.
  t.driver->change_scale("main", 2.0);
  ASSERT_EQ(ok("plugin:menu|popup",
               {{"rid", own[0]}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 10}, {"y", 4.5}}}}}}),
            Json(nullptr));
  ASSERT_EQ(ok("plugin:menu|popup", {{"rid", own[0]}, {"kind", "Menu"}}), Json(nullptr));
  auto popups = t.driver->window("main")->popups;
  ASSERT_EQ(popups.size(), 2u);
  EXPECT_EQ(describe(popups[0].first), "x X\n");
  EXPECT_EQ(popups[0].second, (PhysicalPosition{20, 9}));
  // Without "at" the popup carries no position, which is different from the point (0, 0).
  EXPECT_FALSE(popups[1].second);
  EXPECT_EQ(error("plugin:menu|popup", {{"rid", own[0]}, {"kind", "Menu"}, {"window", "none"}}),
            "window `none` not found");
}

// A page's message is held to the one nesting limit of outside JSON whatever it asks for: one
// nested 100,000 levels (some 200 KB) is refused before any command copies or answers it. A
// menu nested as deeply as a message may carry is built, and shown, whole.
TEST_F(MenuTray, MessagesNestedTooDeeplyAreRefusedAndTheDeepestMenuBuilds) {
  // Built and handed on by moves only: a copy would recurse as deep as the value.
  const auto with_deep = [](Json args, const char* key) {
    Json deep = Json::array();
    // Each turn wraps the value so far in one more array, so the depth grows by one a turn while
    // only a few characters are added.
    for (int i = 0; i < 100'000; ++i) deep = Json::array({std::move(deep)});
    args[key] = std::move(deep);
    return args;
  };
  const std::string refused = "the IPC message is not valid JSON: nesting deeper than 128 levels";
  EXPECT_EQ(error("plugin:event|emit", with_deep({{"event", "note"}}, "payload")), refused);
  EXPECT_EQ(error("plugin:menu|new", with_deep({{"kind", "Menu"}}, "options")), refused);

  // Each submenu is two levels of its message (an object and its list of items); the message
  // itself and the innermost item take one each.
  const auto submenus = [](int levels) {
    Json options = {{"id", "leaf"}, {"text", "Leaf"}};
    // Wraps from the inside out, ending with "s1". That outermost object becomes the options of
    // the Menu itself, so it shows as no line of its own.
    for (int i = levels; i > 0; --i)
      options = {{"id", "s" + std::to_string(i)}, {"items", Json::array({std::move(options)})}};
    return Json{{"kind", "Menu"}, {"options", std::move(options)}};
  };
  // 63 and 62 stand on either side of the limit, so a change to how messages are wrapped or
  // counted shows up here.
  EXPECT_EQ(error("plugin:menu|new", submenus(63)), refused);
  const Json made = ok("plugin:menu|new", submenus(62));
  ASSERT_TRUE(made.is_array());
  ASSERT_EQ(ok("plugin:menu|set_as_window_menu", {{"rid", made[0]}, {"window", "main"}}), nullptr);
  const std::string shown = describe(t.driver->window("main")->menu);
  // Of the 62 wrappings the outermost is the menu, which leaves 61 submenus above the leaf. At two
  // spaces each the leaf is indented by 122.
  EXPECT_NE(shown.find(std::string(2 * 61, ' ') + "leaf Leaf\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace quarvel::shell
