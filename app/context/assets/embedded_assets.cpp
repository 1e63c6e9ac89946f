/*
 * Serves the embedded front-end files, which stay Brotli-compressed until they are requested. get
 * looks a path up, falls back to the index page for the known page routes, decodes the stream
 * afresh on each call and adds a MIME type. csp_hashes applies the same route mapping, so a route
 * receives the hashes of the page it is served. Both look-ups are binary searches, so the asset
 * table must be sorted by path and the hash table by page, in byte order.
 */
#include "app/context/assets/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "log/log.h"

namespace quarvel::app::assets {

namespace {

constexpr std::string_view kLogTarget = "quarvel_context::assets";
constexpr std::string_view kPage = "/index.html";

// The pages the application's windows open; the single-page front end routes them itself.
constexpr std::array<std::string_view, 3> kPageRoutes = {"/main", "/indicator", "/prismark-module"};

// Both the largest slice of input given to the decoder at once and the size of the buffer it
// writes into.
constexpr std::size_t kWindow = 4096;

// Lets a unique_ptr release the decoder on every early return in decode.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Decodes one stored stream. Fails on a stream that is malformed, truncated, followed by extra
// bytes, or that decodes to another length than the file had when it was embedded.
std::optional<std::vector<std::uint8_t>> decode(const StoredAsset& entry, std::string& error) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) {
    error = "cannot create a decoder";
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(std::max(entry.stored.size(), entry.size));

  const auto* data = reinterpret_cast<const std::uint8_t*>(entry.stored.data());
  std::size_t consumed = 0;  // bytes of the stream handed to the decoder so far
  const std::uint8_t* next_in = data;
  std::size_t avail_in = 0;
  std::array<std::uint8_t, kWindow> window;

  while (true) {
    // Refills only once the decoder has used up the previous slice, since it advances next_in and
    // avail_in itself and unread bytes must not be skipped. A stream of 10000 bytes goes in as
    // 4096, 4096 and 1808.
    if (avail_in == 0 && consumed < entry.stored.size()) {
      next_in = data + consumed;
      avail_in = std::min(kWindow, entry.stored.size() - consumed);
      consumed += avail_in;
    }
    std::uint8_t* next_out = window.data();
    std::size_t avail_out = window.size();
    BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                          &avail_out, &next_out, nullptr);
    // The decoder moves next_out past what it wrote, so this range is exactly the output of this
    // pass.
    out.insert(out.end(), window.data(), next_out);
    // Checked on every pass, so a stream that expands too far is given up after exceeding the
    // expected size by at most one window, not after decoding in full.
    if (out.size() > entry.size) {
      error = "stream decodes to more bytes than the embedded file had";
      return std::nullopt;
    }
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Extra bytes can sit in the current slice, which avail_in shows, or in slices not yet
        // handed over, which consumed shows; both have to be tested.
        if (avail_in != 0 || consumed != entry.stored.size()) {
          error = "bytes follow the end of the stream";
          return std::nullopt;
        }
        if (out.size() != entry.size) {
          error = "stream decodes to fewer bytes than the embedded file had";
          return std::nullopt;
        }
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // With nothing left to feed, another pass could make no progress and the loop would not
        // end. An empty stored stream also ends here.
        if (consumed == entry.stored.size()) {
          error = "stream is truncated";
          return std::nullopt;
        }
        break;
      // The window is full; the next pass reuses it from the start and carries on with the input
      // still unread.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()));
        return std::nullopt;
    }
  }
}

// Routes match whole paths only: "/main" leads to the index page, "/main/" and "/main/x" do not.
// An empty result means no route.
std::string_view route_target(std::string_view path) {
  for (auto route : kPageRoutes)
    if (path == route) return kPage;
  return {};
}

// Independent of the locale and, unlike std::tolower, well defined for negative char values.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

const StoredAsset* EmbeddedAssets::find(std::string_view path) const {
  auto it = std::lower_bound(table_.assets.begin(), table_.assets.end(), path,
                             [](const StoredAsset& e, std::string_view p) { return e.path < p; });
  // The search returns the first entry not below the path, which may be a neighbour, so equality
  // still has to be checked.
  if (it == table_.assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<Asset> EmbeddedAssets::get(std::string_view path) const {
  const StoredAsset* entry = find(path);
  // A stored file takes precedence over a route of the same name.
  if (entry == nullptr) {
    std::string_view page = route_target(path);
    if (page.empty()) return std::nullopt;
    entry = find(page);
    if (entry == nullptr) return std::nullopt;
  }
  std::string error;
  auto bytes = decode(*entry, error);
  if (!bytes) {
    // The caller sees the same empty result as for an unknown path; only this log entry tells a
    // damaged asset from a missing one.
    log::error(kLogTarget, "embedded asset does not decode",
               {log::str("path", entry->path), log::str("error", error)});
    return std::nullopt;
  }
  // The type comes from the entry's path, not the requested one: "/main" has no extension, while
  // "/index.html" gives "text/html".
  return Asset{std::move(*bytes), mime_type_for(entry->path)};
}

std::vector<CspHash> EmbeddedAssets::csp_hashes(std::string_view html_path) const {
  // The global hashes come first and apply to every page; a page without an entry of its own gets
  // just these.
  std::vector<CspHash> out(table_.global_csp_hashes.begin(), table_.global_csp_hashes.end());
  std::string_view page = route_target(html_path);
  if (page.empty()) page = html_path;
  auto it = std::lower_bound(table_.page_csp_hashes.begin(), table_.page_csp_hashes.end(), page,
                             [](const PageCspHashes& e, std::string_view p) { return e.page < p; });
  if (it != table_.page_csp_hashes.end() && it->page == page)
    out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

EmbeddedAssets embedded_assets() {
  return EmbeddedAssets(embedded_asset_table());
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"css", "text/css"},          {"gif", "image/gif"},
      {"htm", "text/html"},         {"html", "text/html"},
      {"ico", "image/x-icon"},      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},        {"js", "text/javascript"},
      {"json", "application/json"}, {"map", "application/json"},
      {"mjs", "text/javascript"},   {"mp3", "audio/mpeg"},
      {"otf", "font/otf"},          {"png", "image/png"},
      {"svg", "image/svg+xml"},     {"ttf", "font/ttf"},
      {"txt", "text/plain"},        {"wasm", "application/wasm"},
      {"wav", "audio/wav"},         {"webmanifest", "application/manifest+json"},
      {"webp", "image/webp"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"xml", "application/xml"},
  };
  constexpr std::string_view fallback = "application/octet-stream";
  // Only the last segment is searched for a dot, so "/v1.2/readme" gets the fallback, as does a
  // name ending in a dot. "/fonts/A.WOFF2" is lowered to "woff2" and gives "font/woff2".
  auto name_start = path.rfind('/');
  std::string_view name = name_start == std::string_view::npos ? path : path.substr(name_start + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return fallback;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return fallback;
}

}  // namespace quarvel::app::assets
