#include <array>
#include <cstdint>

#include "app/context/app_context.h"

namespace quarvel::context {
namespace {

// Drawn when the program is compiled and stored as raw pixels: a rounded tile with a white
// ring, so the windows have an icon before the front end or the tray supply one.
constexpr Icon draw_icon() {
  Icon icon{};
  constexpr int n = Icon::kWidth;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Doubled coordinates of the pixel centre, relative to the tile's centre.
      const int dx = 2 * x + 1 - n, dy = 2 * y + 1 - n;
      const int ax = dx < 0 ? -dx : dx, ay = dy < 0 ? -dy : dy;
      // Rounded corners with a radius of 6 pixels (12 in doubled units).
      const int cx = ax > n - 12 ? ax - (n - 12) : 0, cy = ay > n - 12 ? ay - (n - 12) : 0;
      const bool inside = cx * cx + cy * cy <= 12 * 12;
      const int r2 = dx * dx + dy * dy;
      const bool ring = r2 >= 13 * 13 && r2 <= 19 * 19;
      std::uint8_t px[4] = {0, 0, 0, 0};
      if (inside) {
        px[0] = ring ? 255 : 52;
        px[1] = ring ? 255 : 84;
        px[2] = ring ? 255 : 209;
        px[3] = 255;
      }
      for (int c = 0; c < 4; ++c) icon.rgba[(static_cast<std::size_t>(y) * n + x) * 4 + c] = px[c];
    }
  }
  return icon;
}

constexpr Icon kDefaultIcon = draw_icon();

}  // namespace

const Icon& default_window_icon() {
  return kDefaultIcon;
}

}  // namespace quarvel::context
