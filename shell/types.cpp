#include "shell/types.h"

#include <png.h>

#include <cmath>
#include <cstring>

namespace quarvel::shell {

PhysicalSize to_physical(LogicalSize s, double f) {
  return {static_cast<std::uint32_t>(std::lround(std::max(0.0, s.width * f))),
          static_cast<std::uint32_t>(std::lround(std::max(0.0, s.height * f)))};
}
LogicalSize to_logical(PhysicalSize s, double f) {
  return {s.width / f, s.height / f};
}
PhysicalPosition to_physical(LogicalPosition p, double f) {
  return {static_cast<std::int32_t>(std::lround(p.x * f)),
          static_cast<std::int32_t>(std::lround(p.y * f))};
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
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("invalid PNG image: " + message);
  }
  return out;
}

}  // namespace quarvel::shell
