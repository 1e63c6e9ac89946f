#include "pellisor/src/line_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/text.h"

namespace quarvel::pellisor {

void append_log_line(std::string_view method, std::string_view detail, const HostContext& ctx) {
  const auto home = resolve_log_home(ctx.env);
  if (!home) return;
  const auto folder = *home / "logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const auto file = folder / "pellisor.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  // Both fields come from the extension: escaping keeps each record on its own line.
  std::string line = std::to_string(unix_millis());
  line += " method=";
  line += common::escape_control(method);
  line += " detail=";
  line += common::escape_control(detail);
  line += '\n';
  // One write per record, so records of concurrent hosts do not mix within a line.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace quarvel::pellisor
