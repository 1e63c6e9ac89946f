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

// A screenshot of the whole screen as PNG, through xwd and ImageMagick; the error text else.
std::optional<std::string> screenshot_png(const std::string& display, const std::string& path,
                                          std::string& error);
// The number of distinct colours in a PNG file (0 when it cannot be read).
long png_colour_count(const std::string& path);

}  // namespace quarvel::e2e
