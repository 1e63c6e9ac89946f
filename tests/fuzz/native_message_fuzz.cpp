// The native-message framing and dispatch: the bytes a browser could write on standard input,
// read frame by frame and answered as the host would, without a home folder so nothing reaches
// the file system or the network. Every answer must be encodable and within the frame limit
// unless the host says otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pellisor/src/dispatch.h"
#include "pellisor/src/framing.h"
#include "tests/fuzz/memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarvel::pellisor;
  const int in = quarvel::fuzz::memory_file(data, size);
  const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  HostContext ctx;
  ctx.env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  FdReader reader(in);
  FdWriter writer(out);
  for (int messages = 0; messages < 64; ++messages) {
    auto message = read_native_message(reader);
    if (!message || !*message) break;
    const nlohmann::json response = handle_message(**message, ctx);
    // Everything the host builds from a message can be encoded; only an answer that echoes
    // an oversized id may be too long for a frame.
    if (auto written = write_native_message(writer, response);
        !written && written.error() != "Native response exceeds the maximum supported size.")
      std::abort();
  }
  ::close(in);
  ::close(out);
  return 0;
}
