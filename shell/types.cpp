/*
 * Converts sizes and positions between logical and physical units and decodes PNG data into RGBA
 * pixels. Conversions to physical units share one rounding helper, while those to logical units
 * are plain divisions that keep fractions. Decoding uses libpng's simplified reader in two stages,
 * header first and pixels second.
 */
#include "shell/types.h"

#include <png.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace quarvel::shell {

namespace {

// Rounds into [lo, hi]; not-a-number gives 0.
template <class T>
T rounded(double v) {
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (std::isnan(v)) return 0;
  v = std::round(v);
  // The limits are tested before the cast, because casting an out-of-range double to an integer is
  // undefined. For a 32-bit unsigned type, -3.0 gives 0.
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

}  // namespace

PhysicalSize to_physical(LogicalSize s, double f) {
  return {rounded<std::uint32_t>(s.width * f), rounded<std::uint32_t>(s.height * f)};
}
LogicalSize to_logical(PhysicalSize s, double f) {
  return {s.width / f, s.height / f};
}
PhysicalPosition to_physical(LogicalPosition p, double f) {
  return {rounded<std::int32_t>(p.x * f), rounded<std::int32_t>(p.y * f)};
}
LogicalPosition to_logical(PhysicalPosition p, double f) {
  return {p.x / f, p.y / f};
}

Result<Image> Image::from_png(std::span<const std::uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0)
    return std::unexpected(std::string("invalid PNG image: ") + image.message);
  image.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE depends on the format set above: at four bytes a pixel, a 2 by 3 image needs 24
  // bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("invalid PNG image: " + message);
  }
  return out;
}

}  // namespace quarvel::shell
