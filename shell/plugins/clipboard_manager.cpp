// The clipboard plugin: text written to the desktop clipboard, and the clipboard's image read
// into an image the page holds.
#include "shell/app.h"
#include "shell/args.h"
#include "shell/clipboard.h"
#include "shell/core_plugins/image.h"
#include "shell/plugins/ready_made.h"

namespace quarvel::shell::plugins {

namespace {

// Image owners on X11 and elsewhere offer PNG (the toolkit converts other formats to it).
constexpr const char* kImageTarget = "image/png";

void write_text(Invoke& inv) {
  auto text = args::get<std::string>(inv, "text");
  if (!text) return inv.reject(text.error());
  // Taking the clipboard waits for the loop; the caller may be on it.
  inv.app().spawn([inv, text = std::move(*text)]() mutable {
    auto written = write_clipboard_text(inv.app(), std::move(text));
    if (!written) return inv.reject("cannot write the clipboard: " + written.error());
    inv.resolve(nullptr);
  });
}

void read_image(Invoke& inv) {
  // The owner answers through the loop, so the wait happens away from it.
  inv.app().spawn([inv] {
    auto png = read_clipboard(inv.app(), {kImageTarget});
    if (!png) return inv.reject("the clipboard holds no image");
    auto image = core::image_from_png(
        std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
    if (!image) return inv.reject("the clipboard's image cannot be read: " + image.error());
    inv.resolve(core::add_resource(inv, std::make_shared<core::ImageResource>(std::move(*image))));
  });
}

}  // namespace

Result<Plugin> clipboard_manager() {
  PluginSpec spec;
  spec.name = "clipboard-manager";
  spec.invoke_handler = [](Invoke& inv) {
    if (inv.command() == "write_text") return write_text(inv), true;
    if (inv.command() == "read_image") return read_image(inv), true;
    return false;
  };
  return Plugin::create(std::move(spec));
}

}  // namespace quarvel::shell::plugins
