#include "pellisor/src/line_log.h"

#include <string>
#include <system_error>

#include "common/path_parts.h"
#include "common/text.h"
#include "platform/file_system.h"
#include "platform/path_text.h"

namespace quarvel::pellisor {

void append_log_line(std::string_view method, std::string_view detail, const HostContext& ctx) {
  const auto home = resolve_log_home(ctx.env);
  if (!home) return;
  const auto folder = *home / "logs";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Both fields come from the extension: escaping keeps each record on its own line.
  std::string line = std::to_string(unix_millis());
  line += " method=";
  line += common::escape_control(method);
  line += " detail=";
  line += common::escape_control(detail);
  line += '\n';
  // One append per record, so records of concurrent hosts do not mix within a line. The log
  // never reports: a failure leaves the response as it is.
  (void)platform::append_to_file(platform::utf8_from_path(folder / "pellisor.log"), line);
}

}  // namespace quarvel::pellisor
