/*
 * Turns JSON messages into length-prefixed frames and back. collect_host_run splits the output of
 * a finished run, while HostProcess::call does one live exchange: it sends a frame, then reads
 * four header bytes and as many body bytes as they announce.
 */
#include "pellisor/tests/support/host_process.h"

#include <stdexcept>

namespace quarvel::pellisor::testing {

namespace {

std::uint32_t frame_length(const unsigned char* p) {
  // The top byte is made unsigned before its shift, as a promoted int would overflow from 0x80 up.
  // Bytes 05 01 00 00 give 5 + 256 = 261.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

std::string frame(const std::string& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                  static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
  return out + body;
}

std::string frame(const nlohmann::json& body) {
  return frame(body.dump());
}

HostRun collect_host_run(const std::string& out, const std::string& err) {
  HostRun run;
  std::size_t pos = 0;
  while (out.size() - pos >= 4) {
    const std::uint32_t n = frame_length(reinterpret_cast<const unsigned char*>(out.data() + pos));
    // pos stays on the header of a cut-off frame, so a header saying 10 with 3 body bytes leaves 7
    // stray bytes.
    if (out.size() - pos - 4 < n) break;
    run.responses.push_back(nlohmann::json::parse(out.substr(pos + 4, n)));
    pos += 4 + n;
  }
  run.stray = out.substr(pos);
  std::size_t start = 0;
  for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1)
    run.console.push_back(err.substr(start, nl - start));
  if (start < err.size()) run.console.push_back(err.substr(start));
  return run;
}

nlohmann::json HostProcess::call(const nlohmann::json& message) {
  if (!send(frame(message))) throw std::runtime_error("host closed its input");
  unsigned char header[4];
  if (!receive(reinterpret_cast<char*>(header), 4))
    throw std::runtime_error("host closed its output");
  std::string body(frame_length(header), '\0');
  if (!receive(body.data(), body.size())) throw std::runtime_error("truncated response");
  return nlohmann::json::parse(body);
}

}  // namespace quarvel::pellisor::testing
