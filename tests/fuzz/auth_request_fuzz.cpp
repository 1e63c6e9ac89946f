// What the sign-in server reads from a request before any route runs: the target's parts, the
// callback's query and the address check. The first byte chooses the HTTP version (odd: 1.1),
// the first line after it is the target, and each further line is one Host field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/url.h"
#include "plugins/auth-server/src/request.h"

namespace {

using namespace quarvel::auth_server;

bool lower_starts_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// A name accepted as loopback starts with one of the three names.
void check_loopback(std::string_view host) {
  if (is_loopback_host(host) && !lower_starts_with(host, "127.0.0.1") &&
      !lower_starts_with(host, "localhost") && !lower_starts_with(host, "[::1]"))
    std::abort();
}

// Encoding the decoded pairs again and decoding that gives the same pairs.
void check_query(std::string_view query) {
  auto decoded = decode_query(query);
  if (!decoded) return;
  std::string again;
  for (const auto& [name, value] : *decoded) {
    if (!again.empty()) again += '&';
    again += quarvel::common::percent_encode_component(name) + "=" +
             quarvel::common::percent_encode_component(value);
  }
  auto twice = decode_query(again);
  if (!twice || *twice != *decoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  RequestHead head;
  head.version = (data[0] & 1) != 0 ? 11 : 10;
  auto line_end = input.find('\n');
  head.target = std::string(input.substr(0, line_end));
  while (line_end != std::string_view::npos) {
    input.remove_prefix(line_end + 1);
    line_end = input.find('\n');
    head.hosts.emplace_back(input.substr(0, line_end));
  }
  for (const auto& host : head.hosts) check_loopback(host);

  auto target = split_target(head.target);
  if (!target) return 0;
  if (head.target.starts_with('/') &&
      target->path + (head.target.find('?') == std::string::npos ? "" : "?" + target->query) !=
          head.target)
    std::abort();
  check_query(target->query);
  if (target->authority) check_loopback(*target->authority);

  const auto refused = refuse_misaddressed(head, *target);
  if (head.hosts.size() > 1 && (!refused || refused->status != 400)) std::abort();
  if (head.hosts.empty() && head.version == 11 && (!refused || refused->status != 400))
    std::abort();
  if (refused && refused->status != 400 && refused->status != 403) std::abort();
  // Accepted with a Host that decides: the Host is a loopback name or empty.
  if (!refused && !target->authority && !head.hosts.empty() && !head.hosts.front().empty() &&
      !is_loopback_host(head.hosts.front()))
    std::abort();
  return 0;
}
