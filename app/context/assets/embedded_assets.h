#pragma once

// The front end compiled into the program: every file of the front-end folder as one brotli
// stream keyed by its URL path, and the content-security hashes of its scripts. The table is
// generated at build time (tools/embed_assets) and lives in read-only data; nothing is read
// from disk at run time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quarvel::app::assets {

enum class CspHashKind { script, style };

// A content-security source: the quoted text "'sha256-<base64 of the digest>'".
struct CspHash {
  CspHashKind kind;
  std::string_view text;
};

struct StoredAsset {
  std::string_view path;    // "/" + the file's path in the front-end folder; compared byte for byte
  std::string_view stored;  // one complete raw brotli stream
  std::size_t size;  // length of the decoded file; a stream decoding to anything else is corrupt
};

struct PageCspHashes {
  std::string_view page;
  std::span<const CspHash> hashes;
};

// Views into read-only data; owns nothing, so copying it is free. `assets` and
// `page_csp_hashes` are sorted by path in byte order: the look-ups rely on it.
struct AssetTable {
  std::span<const StoredAsset> assets;
  std::span<const CspHash> global_csp_hashes;
  std::span<const PageCspHashes> page_csp_hashes;
};

// The table generated from the front-end folder when the program was built.
AssetTable embedded_asset_table();

struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string_view mime_type;
};

// The shell's asset provider over one table. Stateless and read-only: any number of threads
// may use it at once.
class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(AssetTable table) : table_(table) {}

  // The decoded file for a URL path (the path component only: no query or fragment), decoded
  // afresh on each call. Paths are exact keys; the application's page routes "/main",
  // "/indicator" and "/prismark-module" answer the single page "/index.html". Anything else
  // that is not a key, and an entry whose stream does not decode, answers nothing.
  std::optional<Asset> get(std::string_view path) const;

  // Every entry in table order, with its stored (still compressed) bytes.
  std::span<const StoredAsset> iter() const { return table_.assets; }

  // The hashes that apply to an HTML page: the global ones, then the page's own.
  std::vector<CspHash> csp_hashes(std::string_view html_path) const;

 private:
  const StoredAsset* find(std::string_view path) const;

  AssetTable table_;
};

// The provider over the generated table.
EmbeddedAssets embedded_assets();

// The media type served for a path, from its extension (case-insensitive);
// "application/octet-stream" when the extension is unknown.
std::string_view mime_type_for(std::string_view path);

}  // namespace quarvel::app::assets
