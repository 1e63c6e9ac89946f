#include "shell/asset_protocol.h"

#include <cctype>
#include <filesystem>
#include <optional>
#include <system_error>

#include "platform/file_system.h"
#include "platform/path_text.h"
#include "shell/app.h"

namespace quarvel::shell {
namespace {

namespace fs = std::filesystem;

AssetProtocolResponse failure(int status, std::string_view reason) {
  AssetProtocolResponse r;
  r.status = status;
  r.body.assign(reason.begin(), reason.end());
  r.mime_type = "text/plain";
  return r;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict percent-decoding: a "%" must start two hex digits, and no NUL may come out.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = hex_value(in[i + 1]);
      int lo = hex_value(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// The absolute file path a request names; none when the URL is not one of the protocol's.
std::optional<std::string> requested_path(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != kAssetProtocolScheme) return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(0, slash) != "localhost") return std::nullopt;
  auto decoded = percent_decode(rest.substr(slash));
  if (!decoded) return std::nullopt;
  // "/%2Fhome%2Fa" and "/home/a" both name "/home/a".
  if (decoded->starts_with("//")) decoded->erase(0, 1);
  if (decoded->size() < 2 || decoded->front() != '/') return std::nullopt;
  return decoded;
}

}  // namespace

AssetProtocolResponse serve_asset_protocol(const AppHandle& app, std::string_view request_url,
                                           std::string_view caller_origin) {
  if (caller_origin.empty() || caller_origin != app.backend().app_origin())
    return failure(403, "the asset protocol serves the application's own pages only");
  auto path = requested_path(request_url);
  if (!path) return failure(400, "not a request of the asset protocol");

  const Context& context = app.context();
  std::error_code ec;
  fs::path file = fs::canonical(platform::path_from_utf8(*path), ec);
  if (ec) {
    // A missing file is reported as missing only inside the scope, so pages cannot probe
    // for files elsewhere.
    fs::path near = fs::weakly_canonical(platform::path_from_utf8(*path), ec);
    if (ec || !context.asset_protocol_allows(near)) return failure(403, "path not in scope");
    return failure(404, "no such file");
  }
  if (!context.asset_protocol_allows(file)) return failure(403, "path not in scope");

  // The resolved path holds no link; one put in its place since is not followed. A pipe there
  // opens without waiting for a writer, and is then refused as no file.
  using platform::File;
  auto opened = File::open_read(file.string(), File::Wait::refused, File::Links::refused);
  if (!opened) {
    return failure(opened.error() == std::errc::no_such_file_or_directory ? 404 : 403,
                   "the file cannot be opened");
  }
  auto st = opened->info();
  if (!st || st->kind != platform::FileKind::regular) return failure(404, "not a file");
  AssetProtocolResponse r;
  r.body.resize(static_cast<std::size_t>(st->size));
  std::size_t got = 0;
  while (true) {
    if (got == r.body.size()) r.body.resize(got + 65536);  // the file grew since it was opened
    auto n = opened->read(r.body.data() + got, r.body.size() - got);
    if (!n) return failure(500, "the file cannot be read");
    if (*n == 0) break;
    got += *n;
  }
  r.body.resize(got);
  r.mime_type = context.assets().media_type(file.filename().string());
  return r;
}

}  // namespace quarvel::shell
