#pragma once

// A private X server for the tests of the desktop backend.

#include <sys/types.h>

#include <optional>
#include <string>

namespace quarvel::e2e {

class Xvfb {
 public:
  // Starts Xvfb on a display number it chooses itself; none when Xvfb is missing or fails.
  static std::optional<std::string> start_once();
  static void stop();
  // Starts openbox on the server once, so close requests, always-on-top and the taskbar hint
  // behave as on a desktop; false when it is missing or does not take over the screen in time.
  static bool start_window_manager();
};

// Points this process's toolkit at `display` over X11, without the accessibility bus. Without a
// session bus, one that leads nowhere is named, so nothing waits for one.
void use_display(const std::string& display);

// What a shell command writes on its standard output.
std::string command_output(const std::string& command);

// Whether xdotool, wmctrl, xprop and xwininfo are installed.
bool x_tools_present();
// The X window titled `title` (an anchored pattern, as xdotool takes it) whose role is `label`
// (the desktop backend gives windows their label as role); empty when there is none.
std::string x_window(const std::string& title, const std::string& label, bool visible_only = false);
// The window manager's state atoms of a window, as xprop prints them.
std::string net_wm_state(const std::string& xid);
// xwininfo's number after `key`, e.g. "Width:"; -1 when missing.
long xwininfo_number(const std::string& xid, const std::string& key);
// Whether the window is mapped and all its ancestors are.
bool viewable(const std::string& xid);

// A screenshot of the whole screen as PNG, through xwd and ImageMagick; the error text else.
std::optional<std::string> screenshot_png(const std::string& display, const std::string& path,
                                          std::string& error);
// The number of distinct colours in a PNG file (0 when it cannot be read).
long png_colour_count(const std::string& path);

}  // namespace quarvel::e2e
