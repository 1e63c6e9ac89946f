#pragma once

// Plain values shared by windows, monitors, the tray and the event handlers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/json.h"

namespace quarvel::shell {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

// Logical units times the scale factor, rounded, give physical units. Results beyond what the
// physical types hold are clamped to their range (a size also to 0 at the bottom).
PhysicalSize to_physical(LogicalSize size, double scale_factor);
LogicalSize to_logical(PhysicalSize size, double scale_factor);
PhysicalPosition to_physical(LogicalPosition position, double scale_factor);
LogicalPosition to_logical(PhysicalPosition position, double scale_factor);

// A placed child web view, in logical units relative to its window.
struct Bounds {
  LogicalPosition position;
  LogicalSize size;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// The colour scheme a window is drawn in.
enum class Theme { light, dark };

struct Monitor {
  std::string name;
  PhysicalPosition position;  // top-left corner on the desktop
  PhysicalSize size;          // full size, not the work area
  double scale_factor = 1.0;
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// An RGBA image, 8 bits per channel.
struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Decodes a PNG file into RGBA.
  [[nodiscard]] static Result<Image> from_png(std::span<const std::uint8_t> png);
};

// A named event with its JSON payload, as native listeners receive it.
struct Event {
  std::string name;
  Json payload;
};
using EventId = std::uint64_t;

// Lets one handler veto what the shell is about to do (a close, an exit).
class Prevent {
 public:
  Prevent() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void prevent() const { flag_->store(true); }
  bool prevented() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct WindowEvent {
  enum class Kind {
    resized,          // `size` holds the new inner size
    moved,            // `position` holds the new outer position
    focused,          // `focused` says whether the window gained or lost the focus
    close_requested,  // a handler may call prevent_close()
    destroyed,
    scale_factor_changed,  // `scale_factor` and `size`
    theme_changed,
  };
  Kind kind = Kind::resized;
  PhysicalSize size;
  PhysicalPosition position;
  bool focused = false;
  double scale_factor = 1.0;
  Prevent close;

  void prevent_close() const { close.prevent(); }
};

struct PageLoadEvent {
  enum class Kind { started, finished };
  Kind kind = Kind::started;
  std::string url;
};

struct MenuEvent {
  std::string id;  // the chosen item's id text
};

enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  std::string id;                                        // the tray icon's id
  MouseButton button = MouseButton::left;                // click and double click
  MouseButtonState button_state = MouseButtonState::up;  // click
  PhysicalPosition position;
};

// Events of the running loop, delivered to the handler given to App::run.
struct RunEvent {
  enum class Kind {
    ready,           // the loop is running; the set-up hook has run
    exit_requested,  // `code` is the requested exit code, none when the shell decided to exit
    exit,            // the loop ends; delivered once
  };
  Kind kind = Kind::ready;
  std::optional<int> code;
  Prevent exit;

  void prevent_exit() const { exit.prevent(); }
};

}  // namespace quarvel::shell
