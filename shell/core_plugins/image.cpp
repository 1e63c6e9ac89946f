// The image plugin: images made from pixels or PNG files, held for the page under a number.
#include "shell/core_plugins/image.h"

#include <iterator>

#include "platform/file_system.h"
#include "shell/core_plugins/core_plugins.h"

namespace quarvel::shell::core {

namespace {

// A PNG of the largest image taken, stored without compression at 16 bits a channel, with room
// for its chunks: no image file we would decode is larger.
constexpr std::size_t kMaxImageFileBytes = kMaxImagePixels * 8 + (std::size_t{16} << 20);

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Reads four bytes, highest first, as PNG stores its numbers: 0, 0, 1, 0 gives 256. Each byte is
// widened before the shift, because a plain byte would be promoted to a signed int that the top
// shift could overflow. The span must hold at least four bytes.
std::uint32_t big_endian(std::span<const std::uint8_t> b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

[[nodiscard]] Result<std::vector<std::uint8_t>> bytes_arg(const Invoke& invoke,
                                                          std::string_view key) {
  // A raw payload is taken whole as the bytes, and `key` is then not looked at.
  if (invoke.payload().is_raw()) return invoke.payload().raw();
  return args::get<std::vector<std::uint8_t>>(invoke, key);
}

// Taking a Result lets callers pass on an image maker's outcome unchecked; a failure is returned
// before any resource is added.
[[nodiscard]] Result<Json> add_image(const Invoke& invoke, Result<Image> image) {
  if (!image) return std::unexpected(image.error());
  return Json(add_resource(invoke, std::make_shared<ImageResource>(std::move(*image))));
}

[[nodiscard]] Result<Json> new_image(const Invoke& invoke) {
  auto rgba = args::get<std::vector<std::uint8_t>>(invoke, "rgba");
  if (!rgba) return std::unexpected(rgba.error());
  auto width = args::get<std::uint32_t>(invoke, "width");
  if (!width) return std::unexpected(width.error());
  auto height = args::get<std::uint32_t>(invoke, "height");
  if (!height) return std::unexpected(height.error());
  return add_image(invoke, image_from_rgba(std::move(*rgba), *width, *height));
}

[[nodiscard]] Result<Json> from_bytes(const Invoke& invoke) {
  auto bytes = bytes_arg(invoke, "bytes");
  if (!bytes) return std::unexpected(bytes.error());
  return add_image(invoke, image_from_png(*bytes));
}

[[nodiscard]] Result<Json> from_path(const Invoke& invoke) {
  auto path = args::get<std::string>(invoke, "path");
  if (!path) return std::unexpected(path.error());
  // The page names the path: a pipe or a device there is refused rather than waited on, and
  // nothing larger than a PNG of the largest image taken is read.
  auto bytes = platform::read_regular_file(*path, kMaxImageFileBytes);
  if (!bytes)
    return std::unexpected("cannot read the image file " + *path + ": " + bytes.error().text());
  // The file's buffer is viewed as unsigned bytes without a copy, so `bytes` has to stay alive
  // until decoding ends.
  auto image = image_from_png(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!image) return std::unexpected(*path + ": " + image.error());
  return add_image(invoke, std::move(image));
}

[[nodiscard]] Result<Json> rgba(const Invoke& invoke) {
  auto image = resource_arg<ImageResource>(invoke, "rid", "image");
  if (!image) return std::unexpected(image.error());
  // As bytes, not as a JSON array: the answer then takes about the image's own size rather
  // than a JSON value for every byte (gigabytes for the largest image taken).
  return Json::binary((*image)->image.rgba);
}

[[nodiscard]] Result<Json> size(const Invoke& invoke) {
  auto image = resource_arg<ImageResource>(invoke, "rid", "image");
  if (!image) return std::unexpected(image.error());
  return Json{{"width", (*image)->image.width}, {"height", (*image)->image.height}};
}

}  // namespace

Result<Image> image_from_rgba(std::vector<std::uint8_t> rgba, std::uint32_t width,
                              std::uint32_t height) {
  // Zero sides need their own check: a 0x5 image would need 0 bytes, so an empty buffer would pass
  // the length test below.
  if (width == 0 || height == 0)
    return std::unexpected("an image needs a width and a height above 0, not " +
                           std::to_string(width) + "x" + std::to_string(height));
  // One side is widened before multiplying; in 32 bits, 65536x65536 would wrap to 0 and slip under
  // the limit. The limit is tested before the product is multiplied by 4.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (pixels > kMaxImagePixels)
    return std::unexpected("the image is too large: " + std::to_string(width) + "x" +
                           std::to_string(height));
  // Four bytes make a pixel, so a 2x3 image needs exactly 24; a shorter or longer buffer is
  // refused.
  if (rgba.size() != pixels * 4)
    return std::unexpected("an RGBA image of " + std::to_string(width) + "x" +
                           std::to_string(height) + " needs " + std::to_string(pixels * 4) +
                           " bytes, not " + std::to_string(rgba.size()));
  Image out;
  out.rgba = std::move(rgba);
  out.width = width;
  out.height = height;
  return out;
}

Result<Image> image_from_png(std::span<const std::uint8_t> bytes) {
  // The header tells the size before anything is decoded.
  if (bytes.size() < 24 ||
      !std::equal(std::begin(kPngSignature), std::end(kPngSignature), bytes.begin()))
    return std::unexpected(std::string("not a PNG image"));
  // A PNG opens with an 8-byte signature, then the first chunk's 4-byte length and 4-byte type,
  // which puts the width at byte 16 and the height at byte 20. That is why 24 bytes are required
  // above. A zero side passes this check and is left to the decoder.
  const std::uint64_t pixels =
      std::uint64_t{big_endian(bytes.subspan(16, 4))} * big_endian(bytes.subspan(20, 4));
  if (pixels > kMaxImagePixels) return std::unexpected(std::string("the image is too large"));
  return Image::from_png(bytes);
}

// The JSON type picks the form: a number is an image already held, an array is an encoded PNG, and
// an object is raw pixels with their size. Failures in all three go through `fail`, so the error
// names the argument and the command.
Result<Image> image_from_json(const Invoke& invoke, std::string_view key, const Json& value) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected(args::invalid_args_text(key, invoke.command(), cause));
  };
  if (value.is_number()) {
    auto rid = args::Decoder<ResourceId>::decode(value);
    if (!rid) return fail(rid.error());
    // The number is looked up under the calling web view's label. The image is returned as a copy,
    // leaving the held one intact for later use.
    auto image = Resources::of(invoke.app())
                     .get<ImageResource>(invoke.caller().webview_label, *rid, "image");
    if (!image) return fail(image.error());
    return (*image)->image;
  }
  if (value.is_array()) {
    auto bytes = args::Decoder<std::vector<std::uint8_t>>::decode(value);
    if (!bytes) return fail(bytes.error());
    auto image = image_from_png(*bytes);
    if (!image) return fail(image.error());
    return image;
  }
  if (value.is_object()) {
    // Gives a pointer into `value`, or null when the member is absent, so the pixel array is not
    // copied just to be checked.
    auto member = [&](const char* name) -> const Json* {
      auto it = value.find(name);
      return it == value.end() ? nullptr : &*it;
    };
    const Json* pixels = member("rgba");
    const Json* width = member("width");
    const Json* height = member("height");
    // All three members must be present before any is decoded, so a forgotten height is reported
    // without first converting a large pixel array.
    if (!pixels) return fail(args::missing_field("rgba"));
    if (!width) return fail(args::missing_field("width"));
    if (!height) return fail(args::missing_field("height"));
    auto p = args::Decoder<std::vector<std::uint8_t>>::decode(*pixels);
    if (!p) return fail(p.error());
    auto w = args::Decoder<std::uint32_t>::decode(*width);
    if (!w) return fail(w.error());
    auto h = args::Decoder<std::uint32_t>::decode(*height);
    if (!h) return fail(h.error());
    // The same checks as for the `new` command apply, so the pixel count must match the stated
    // size.
    auto image = image_from_rgba(std::move(*p), *w, *h);
    if (!image) return fail(image.error());
    return image;
  }
  return fail(args::invalid_type(value, "an image number, PNG bytes or an RGBA image"));
}

// Keeps three outcomes apart: an error when the lookup or the image fails, an empty optional when
// the argument is absent or null, and otherwise the image. The pointer is tested before it is
// read, since an absent argument has no value to inspect.
Result<std::optional<Image>> image_arg(const Invoke& invoke, std::string_view key) {
  auto found = args::lookup(invoke, key, false);
  if (!found) return std::unexpected(found.error());
  if (*found == nullptr || (*found)->is_null()) return std::optional<Image>{};
  auto image = image_from_json(invoke, key, **found);
  if (!image) return std::unexpected(image.error());
  return std::optional<Image>(std::move(*image));
}

// `new`, `from_bytes` and `from_path` answer with a number, which the page passes back as "rid" to
// `rgba` and `size`.
Result<Plugin> image_plugin() {
  PluginSpec spec;
  spec.name = "image";
  // Decoding and file reads stay off the event loop.
  spec.invoke_handler = command_table_on_runtime({
      {"new", new_image},
      {"from_bytes", from_bytes},
      {"from_path", from_path},
      {"rgba", rgba},
      {"size", size},
  });
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::core
