#pragma once

// The asset protocol: local files served to the application's own pages, inside the scope the
// context grants. Backends hand each request of the protocol's scheme here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::shell {

class AppHandle;

struct AssetProtocolResponse {
  int status = 200;  // 200, or 400 (malformed), 403 (refused), 404 (no such file), 500
  std::vector<std::uint8_t> body;
  std::string mime_type;  // for 200; "text/plain" with a short reason otherwise
};

// The URL scheme and host of the protocol: "asset://localhost/" followed by the file's absolute
// path, percent-encoded as a whole or segment by segment. Query and fragment are ignored.
inline constexpr std::string_view kAssetProtocolScheme = "asset";

// Answers one request. `caller_origin` is the origin of the page that asked, as the backend
// knows it from the native side; only the application's own origin is served. The file's
// links are resolved before the scope check, so neither "..", a percent-encoded separator nor
// a link can lead outside the scope.
AssetProtocolResponse serve_asset_protocol(const AppHandle& app, std::string_view request_url,
                                           std::string_view caller_origin);

}  // namespace quarvel::shell
