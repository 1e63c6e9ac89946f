#include "pellisor/src/host.h"

#include <optional>
#include <string>
#include <string_view>

#include "pellisor/src/dispatch.h"
#include "pellisor/src/framing.h"
#include "platform/std_streams.h"

namespace quarvel::pellisor {
namespace {

// Console lines are best effort: with no usable standard error there is no one to tell.
void console(int fd, std::string_view line) {
  std::string text(line);
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto n = platform::write_stream(fd, rest.data(), rest.size());
    if (!n) return;
    rest.remove_prefix(*n);
  }
}

}  // namespace

int run_host(int in_fd, int out_fd, int err_fd, const HostContext& ctx) {
  console(err_fd, "Quarvel Pellisor started.");
  std::optional<std::string> error;
  {
    FdReader reader(in_fd);
    FdWriter writer(out_fd);
    for (;;) {
      auto message = read_native_message(reader);
      if (!message) {
        error = message.error();
        break;
      }
      if (!message->has_value()) break;
      const auto response = handle_message(**message, ctx);
      if (auto written = write_native_message(writer, response); !written) {
        error = written.error();
        break;
      }
    }
  }
  if (!error) {
    console(err_fd, "Quarvel Pellisor stopped.");
    return 0;
  }
  console(err_fd, "Quarvel Pellisor exited with error: " + *error);
  // A failure must not look like success to whoever started the host.
  return 1;
}

}  // namespace quarvel::pellisor
