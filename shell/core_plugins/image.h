#pragma once

// Images held for a page, and the image arguments of the menu and tray commands.

#include <optional>
#include <string_view>

#include "shell/core_plugins/resources.h"
#include "shell/types.h"

namespace quarvel::shell::core {

struct ImageResource : Resource {
  explicit ImageResource(Image i) : image(std::move(i)) {}
  std::string_view kind() const override { return "image"; }
  Image image;
};

// The largest image taken, in pixels: far above any icon, and small enough that a hostile
// header cannot make the shell reserve gigabytes.
inline constexpr std::uint64_t kMaxImagePixels = 64ull * 1024 * 1024;

// Pixels of the given size; the byte count must be width * height * 4.
[[nodiscard]] Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                                            std::uint32_t height);
// A PNG file's bytes.
[[nodiscard]] Result<Image> image_from_png(std::span<const std::uint8_t> bytes);

// An image argument: the number of an image the calling page holds, the bytes of a PNG file as
// an array of numbers, or {"rgba": [...], "width": w, "height": h}. Errors are whole
// invalid-args texts naming `key`.
[[nodiscard]] Result<Image> image_from_json(const Invoke& invoke, std::string_view key,
                                            const Json& value);
// The same for an optional argument, where absent or null mean no image.
[[nodiscard]] Result<std::optional<Image>> image_arg(const Invoke& invoke, std::string_view key);

}  // namespace quarvel::shell::core
