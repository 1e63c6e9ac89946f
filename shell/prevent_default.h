#pragma once

// The web views' own behaviours the application turns off: the context menu, the reload and
// find shortcuts, printing, and navigating to whatever is dropped onto a page.

#include <string>

namespace quarvel::shell {

struct SuppressedDefaults {
  bool context_menu = false;
  bool reload = false;
  bool find = false;
  bool print = false;
  bool drop_navigation = false;

  static SuppressedDefaults all() { return {true, true, true, true, true}; }
  bool any() const { return context_menu || reload || find || print || drop_navigation; }
};

// The page script that suppresses them in a page: the page's own handlers still see every
// event, only the web view's default action is cancelled.
std::string suppression_script(const SuppressedDefaults& suppressed);

}  // namespace quarvel::shell
