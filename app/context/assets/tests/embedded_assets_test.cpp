/*
 * Checks the asset provider from two sides: the generated table against the front-end folder read
 * straight from disk, and small hand-built tables for cases the real one cannot show. The folder's
 * files are loaded once and serve as the expected paths, bytes and script hashes. The hand-built
 * tables hold only views, so each test keeps the strings, entries and arrays behind them alive
 * while it uses the provider. Damaged streams are expected to answer nothing, exactly like an
 * unknown path.
 */
#include "app/context/assets/embedded_assets.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/context/assets/tests/tree.h"

namespace quarvel::app::assets {
namespace {

using testing::read_tree;

// The folder is read on the first call and kept until the program ends, so references taken from
// the map with at() stay valid throughout a test.
const auto& frontend() {
  static const auto files = read_tree(QUARVEL_TEST_FRONTEND_DIR);
  return files;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// `size` goes in as the buffer's capacity and comes back as the stream's length, to which the
// string is then cut. The check is an EXPECT because an ASSERT returns without a value and does
// not compile in a function that returns one.
std::string compress(std::string_view data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, EveryFrontEndFileRoundTripsAndNothingElseIsEmbedded) {
  auto assets = embedded_assets();
  ASSERT_FALSE(frontend().empty());

  // Comparing whole sets catches both directions: a file missing from the table, and a table entry
  // with no file behind it.
  std::set<std::string> table_paths;
  for (const auto& e : assets.iter()) table_paths.emplace(e.path);
  std::set<std::string> folder_paths;
  for (const auto& [path, bytes] : frontend()) folder_paths.insert(path);
  EXPECT_EQ(table_paths, folder_paths);

  for (const auto& [path, bytes] : frontend()) {
    SCOPED_TRACE(path);
    auto asset = assets.get(path);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->bytes, bytes);
    EXPECT_EQ(asset->mime_type, mime_type_for(path));
  }
}

// Listing hands out the stored streams themselves: each one decodes, by itself, to its file,
// and each declares the 22-bit window (low nibble 0xb of the first byte).
TEST(EmbeddedAssets, ListingYieldsSortedRawStreamsWithTheLargeWindow) {
  auto listing = embedded_assets().iter();
  // string_view orders its characters as unsigned bytes, which is the byte order the look-ups
  // depend on.
  EXPECT_TRUE(std::is_sorted(listing.begin(), listing.end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
  for (const auto& e : listing) {
    SCOPED_TRACE(std::string(e.path));
    ASSERT_FALSE(e.stored.empty());
    // Brotli writes a window of 18 to 24 bits as (bits - 17) * 2 + 1 in the low nibble, so 22
    // gives 5 * 2 + 1 = 11, or 0x0b.
    EXPECT_EQ(static_cast<std::uint8_t>(e.stored[0]) & 0x0f, 0x0b);
    const auto& original = frontend().at(std::string(e.path));
    // With one spare byte, a stream that is one byte too long still decodes and then shows up as a
    // difference from the file. An empty file also gets a real buffer this way.
    std::vector<std::uint8_t> decoded(original.size() + 1);
    std::size_t size = decoded.size();
    ASSERT_EQ(BrotliDecoderDecompress(e.stored.size(),
                                      reinterpret_cast<const std::uint8_t*>(e.stored.data()), &size,
                                      decoded.data()),
              BROTLI_DECODER_RESULT_SUCCESS);
    decoded.resize(size);
    EXPECT_EQ(decoded, original);
    EXPECT_EQ(e.size, original.size());
  }
}

TEST(EmbeddedAssets, PageRoutesServeTheSinglePage) {
  auto assets = embedded_assets();
  const auto& page = frontend().at("/index.html");
  for (std::string_view route : {"/index.html", "/main", "/indicator", "/prismark-module"}) {
    SCOPED_TRACE(route);
    auto asset = assets.get(route);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(asset->bytes, page);
    // The type has to come from the page, not from the route: "/main" has no extension and would
    // by itself give "application/octet-stream".
    EXPECT_EQ(asset->mime_type, "text/html");
  }
}

// Each path is a near miss of a real key: other letter case, a missing or doubled slash, dot
// segments, a query or fragment, an escape, a backslash, a trailing space. None may be normalised
// into a match. The last check passes its length explicitly, 11 + 1 + 3 = 15, since a view built
// from the literal alone would end at the NUL.
TEST(EmbeddedAssets, OnlyExactPathsAreFound) {
  auto assets = embedded_assets();
  for (std::string_view path : {
           "",
           "/",
           "index.html",
           "/INDEX.HTML",
           "/Index.html",
           "/index.htm",
           "/index.html/",
           "//index.html",
           "/./index.html",
           "/assets/../index.html",
           "/index.html?x=1",
           "/index.html#top",
           "/index.html%00",
           "/main/",
           "/Main",
           "/main?route=1",
           "/main#x",
           "/mainx",
           "/indicator/",
           "/prismark-module/abc",
           "/assets",
           "/assets/",
           "assets/main.js",
           "/assets/main.js ",
           "/assets/MAIN.JS",
           "/assets\\main.js",
           "/nonexistent.js",
       }) {
    SCOPED_TRACE(std::string(path));
    EXPECT_FALSE(assets.get(path).has_value());
  }
  // Embedded NUL: a C-string comparison would stop early and find the page.
  EXPECT_FALSE(assets.get(std::string_view("/index.html\0.js", 15)).has_value());
}

// Only the text after the last dot of the last path segment counts: "/archive.tar.gz" is looked up
// as "gz", the dot in "/dotted.folder/file" is ignored, and "/.js" is all extension.
TEST(EmbeddedAssets, MimeTypesFollowTheExtension) {
  struct Case {
    std::string_view path, type;
  };
  for (auto [path, type] : {
           Case{"/index.html", "text/html"},
           Case{"/assets/a-1.js", "text/javascript"},
           Case{"/m.mjs", "text/javascript"},
           Case{"/assets/index-6vuadqy-.css", "text/css"},
           Case{"/data.json", "application/json"},
           Case{"/image/skills/quarvel.svg", "image/svg+xml"},
           Case{"/logo.png", "image/png"},
           Case{"/assets/KaTeX_Main-Regular-abc.woff2", "font/woff2"},
           Case{"/assets/KaTeX_Main-Regular-abc.woff", "font/woff"},
           Case{"/assets/KaTeX_Main-Regular-abc.ttf", "font/ttf"},
           Case{"/x.wasm", "application/wasm"},
           Case{"/favicon.ico", "image/x-icon"},
           Case{"/robots.txt", "text/plain"},
           Case{"/LOGO.PNG", "image/png"},
           Case{"/archive.tar.gz", "application/octet-stream"},
           Case{"/noextension", "application/octet-stream"},
           Case{"/dotted.folder/file", "application/octet-stream"},
           Case{"/trailing.", "application/octet-stream"},
           Case{"/.js", "text/javascript"},
       }) {
    EXPECT_EQ(mime_type_for(path), type) << path;
  }
}

// The hashes are computed here from the files on disk, independently of the embedder.
TEST(EmbeddedAssets, CspHashesAreTheScriptFilesHashes) {
  // A multiset ignores order but keeps counts, so two scripts with equal contents must contribute
  // two hashes.
  std::multiset<std::string> expected;
  for (const auto& [path, bytes] : frontend())
    if (testing::is_script(path)) expected.insert(testing::sha256_source(bytes));
  ASSERT_FALSE(expected.empty());

  auto assets = embedded_assets();
  for (std::string_view page : {"/index.html", "/main"}) {
    std::multiset<std::string> actual;
    for (const auto& h : assets.csp_hashes(page)) {
      EXPECT_EQ(h.kind, CspHashKind::script);
      // The quote and "sha256-" take 8 characters, the base64 of a 32-byte digest 44, and the
      // closing quote 1: 53 in all.
      EXPECT_EQ(h.text.size(), 53u);
      actual.emplace(h.text);
    }
    EXPECT_EQ(actual, expected) << page;
  }
  EXPECT_TRUE(embedded_asset_table().page_csp_hashes.empty());
}

TEST(EmbeddedAssets, PageHashesFollowTheGlobalOnes) {
  // The table stores spans, so these arrays are static; `pages` is also a constant expression that
  // points at `own`, which requires static storage.
  static constexpr CspHash global[] = {{CspHashKind::script, "'g'"}};
  static constexpr CspHash own[] = {{CspHashKind::style, "'own'"}};
  static constexpr PageCspHashes pages[] = {{"/index.html", own}};
  EmbeddedAssets assets(AssetTable{{}, global, pages});
  auto texts = [&](std::string_view page) {
    std::vector<std::string_view> out;
    for (const auto& h : assets.csp_hashes(page)) out.push_back(h.text);
    return out;
  };
  EXPECT_THAT(texts("/index.html"), ::testing::ElementsAre("'g'", "'own'"));
  // The route must be turned into its page before the page's own hashes are looked up, or only the
  // global one would come back.
  EXPECT_THAT(texts("/main"), ::testing::ElementsAre("'g'", "'own'"));
  EXPECT_THAT(texts("/other.html"), ::testing::ElementsAre("'g'"));
}

// A hand-built table: good streams large enough to need many 4 KiB windows each way, next to
// streams damaged in the ways a bad build or bad memory could damage them.
class DamagedTable : public ::testing::Test {
 protected:
  // The strings are completed before the entries are built, because each entry keeps a view of one
  // of them. Changing a string afterwards could leave its entry pointing at freed memory.
  void SetUp() override {
    // The fixed seed makes every run use the same bytes, so a failure can be repeated.
    std::mt19937 rng(7);
    random_.resize(40000);
    for (auto& c : random_) c = static_cast<char>(rng());  // stores larger than 4 KiB
    repetitive_.assign(300000, 'a');                       // decodes far past 4 KiB
    good_random_ = compress(random_);
    good_repetitive_ = compress(repetitive_);
    truncated_ = good_random_.substr(0, good_random_.size() / 2);
    // The stream itself stays whole here; the single extra byte after its end is what must make
    // the entry fail.
    trailing_ = good_repetitive_ + '\x00';
    flipped_ = good_repetitive_;
    flipped_[flipped_.size() / 2] ^= 0x55;
    garbage_ = "\xff\xff\xff\xff not brotli at all";

    // Sorted by path.
    entries_ = {
        {"/empty-stream.txt", "", 0},
        {"/flipped.txt", flipped_, repetitive_.size()},
        {"/garbage.js", garbage_, 10},
        {"/index.html", truncated_, random_.size()},
        {"/random.bin", good_random_, random_.size()},
        {"/repetitive.txt", good_repetitive_, repetitive_.size()},
        {"/short-record.txt", good_repetitive_, repetitive_.size() - 1},
        {"/long-record.txt", good_repetitive_, repetitive_.size() + 1},
        {"/trailing.txt", trailing_, repetitive_.size()},
    };
    // The list above is not fully in order ("/short-record.txt" precedes "/long-record.txt"), and
    // the look-up needs sorted entries.
    std::sort(entries_.begin(), entries_.end(),
              [](const StoredAsset& a, const StoredAsset& b) { return a.path < b.path; });
  }

  // The provider refers to `entries_` without copying it, so it must not outlive the fixture.
  EmbeddedAssets assets() const { return EmbeddedAssets(AssetTable{entries_, {}, {}}); }

  std::string random_, repetitive_, good_random_, good_repetitive_, truncated_, trailing_, flipped_,
      garbage_;
  std::vector<StoredAsset> entries_;
};

TEST_F(DamagedTable, GoodStreamsDecodeAcrossManyWindows) {
  auto a = assets();
  // Random bytes hardly compress, so this stream is long on the input side, past 3 * 4096 = 12288
  // bytes. The repetitive one is the reverse: a tiny stream whose 300000 decoded bytes fill 73
  // windows and part of another.
  ASSERT_GT(good_random_.size(), 4096u * 3);
  auto random = a.get("/random.bin");
  ASSERT_TRUE(random.has_value());
  EXPECT_EQ(random->bytes, bytes_of(random_));
  auto repetitive = a.get("/repetitive.txt");
  ASSERT_TRUE(repetitive.has_value());
  EXPECT_EQ(repetitive->bytes, bytes_of(repetitive_));
  EXPECT_EQ(repetitive->mime_type, "text/plain");
}

// "/main" is listed beside "/index.html" because the route leads to the same truncated entry and
// must fail with it. The two record cases hold a perfectly good stream whose stated size is one
// byte too small or too large.
TEST_F(DamagedTable, UndecodableStreamsAreNotFound) {
  auto a = assets();
  for (std::string_view path :
       {"/empty-stream.txt", "/flipped.txt", "/garbage.js", "/index.html", "/main",
        "/short-record.txt", "/long-record.txt", "/trailing.txt"}) {
    SCOPED_TRACE(std::string(path));
    EXPECT_FALSE(a.get(path).has_value());
  }
}

// Brotli carries no checksum, so a damaged byte inside stored literals can still decode; what
// must hold is that no damage crashes the look-up or yields a file of another length.
TEST(EmbeddedAssets, NoSingleByteDamageCrashesTheLookUp) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "<div class=\"row\">line " + std::to_string(i) + "</div>\n";
  const std::string good = compress(text);
  std::string damaged;
  StoredAsset entry{"/page.html", {}, text.size()};
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    // No mask is zero, so the byte really changes each time: the lowest bit, a middle bit, the top
    // bit, then all eight.
    for (std::uint8_t mask : {0x01, 0x10, 0x80, 0xff}) {
      damaged = good;
      damaged[pos] = static_cast<char>(static_cast<std::uint8_t>(damaged[pos]) ^ mask);
      // The view is set again after each assignment to `damaged`, which may have moved the
      // string's buffer.
      entry.stored = damaged;
      EmbeddedAssets assets(AssetTable{std::span<const StoredAsset>(&entry, 1), {}, {}});
      auto asset = assets.get("/page.html");
      // Either outcome is accepted; only a decoded result has its length checked.
      if (asset) {
        EXPECT_EQ(asset->bytes.size(), text.size()) << "byte " << pos;
      }
    }
  }
}

TEST_F(DamagedTable, ConcurrentLookUpsAgree) {
  auto a = assets();
  std::vector<std::thread> threads;
  threads.reserve(8);
  std::vector<int> good(8, 0);
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread writes only its
    // own element of `good`, so no lock is needed, and the counts are read after all the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto ok = a.get("/random.bin");
        auto bad = a.get("/index.html");
        if (ok && ok->bytes == bytes_of(random_) && !bad) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int n : good) EXPECT_EQ(n, 20);
}

// A route must not assume that its page exists: with no entries "/main" answers nothing, just like
// a direct path.
TEST(EmbeddedAssets, EmptyTableFindsNothing) {
  EmbeddedAssets assets(AssetTable{});
  EXPECT_FALSE(assets.get("/index.html").has_value());
  EXPECT_FALSE(assets.get("/main").has_value());
  EXPECT_TRUE(assets.iter().empty());
  EXPECT_TRUE(assets.csp_hashes("/index.html").empty());
}

}  // namespace
}  // namespace quarvel::app::assets
