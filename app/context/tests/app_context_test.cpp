/*
 * Holds the built application context to literal values: configuration, package facts, icon bytes,
 * plugin settings and the updater key. The first two tests read the one context that
 * testing::built_context() builds on first use; a failed build throws there, so it surfaces as an
 * exception in the test rather than as a failed comparison. The key test calls updater_pubkey()
 * directly and decodes its result layer by layer, while the plugin test ties the same function to
 * the configuration.
 */
#include "app/context/app_context.h"

#include <gtest/gtest.h>

#include "app/context/tests/built_context.h"
#include "common/base64.h"
#include "quarvel/build_settings.h"

namespace quarvel::context {
namespace {

TEST(AppContext, ConfigurationAndPackageFacts) {
  const auto& c = testing::built_context().config;
  EXPECT_EQ(c.product_name, "Tessivar");
  EXPECT_EQ(c.main_binary_name, "Quarvel");
  EXPECT_EQ(c.version, "0.1.4");
  EXPECT_EQ(c.identifier, build::kIdentifier);
  EXPECT_EQ(c.frontend_dist, "../dist");
  EXPECT_TRUE(c.windows.empty());
  EXPECT_FALSE(c.content_security_policy);
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(c.macos_minimum_system_version, "10.13");
  EXPECT_EQ(c.ios_minimum_system_version, "14.0");

  if constexpr (QUARVEL_DEBUG_BUILD) {
    ASSERT_TRUE(c.dev_url);
    EXPECT_TRUE(c.dev_url->scheme == "http" || c.dev_url->scheme == "https");
  } else {
    EXPECT_FALSE(c.dev_url);
  }

  ASSERT_TRUE(c.asset_protocol.enabled);
  const auto& allow = c.asset_protocol.scope.allow;
  // Must stop the test on a mismatch: the iterator arithmetic below steps three from the start and
  // two back from the end, which is undefined on a shorter list.
  ASSERT_EQ(allow.size(), 50u);
  EXPECT_EQ(std::vector<std::string>(allow.begin(), allow.begin() + 3),
            (std::vector<std::string>{"$AUDIO/*", "$AUDIO/**", "$CACHE/*"}));
  EXPECT_EQ(std::vector<std::string>(allow.end() - 2, allow.end()),
            (std::vector<std::string>{"$APPLOG/*", "$APPLOG/**"}));
  EXPECT_TRUE(c.asset_protocol.scope.deny.empty());
  EXPECT_FALSE(c.asset_protocol.scope.require_literal_leading_dot);

  const auto& p = testing::built_context().package;
  EXPECT_EQ(p.name, "Tessivar");
  EXPECT_EQ(p.version, *common::parse_semver("0.1.4"));
  EXPECT_EQ(p.version.to_string(), "0.1.4");
  EXPECT_EQ(p.authors, build::kAuthor);
  EXPECT_EQ(p.description, "Quarvel - Your own personal AI assistant. Any OS. Any Platform.");
  EXPECT_EQ(p.crate_name, "Quarvel");

  // 32 by 32 pixels at four bytes each make 4096. Pixel (16, 16) starts at byte 528 * 4 = 2112, so
  // its alpha is byte 2115; the first pixel's alpha is byte 3.
  EXPECT_EQ(testing::built_context().default_window_icon.rgba.size(), 4096u);
  // Opaque in the middle, transparent in the rounded corner.
  EXPECT_EQ(testing::built_context().default_window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
  EXPECT_EQ(testing::built_context().default_window_icon.rgba[3], 0);
}

TEST(AppContext, PluginConfigurationHoldsDeepLinkAndUpdaterOnly) {
  const auto& plugins = testing::built_context().config.plugins;
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins.at("deep-link"),
            nlohmann::json::parse(R"({"desktop":{"schemes":["quarvel"]}})"));
  EXPECT_FALSE(plugins.contains("windows"));

  const auto& updater = plugins.at("updater");
  std::vector<std::string> keys;
  for (const auto& [k, v] : updater.items()) keys.push_back(k);
  // JSON objects iterate in sorted key order here, so this comparison also fails on an extra key.
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "dialog", "endpoints", "pubkey"}));
  EXPECT_EQ(updater["active"], true);
  EXPECT_EQ(updater["dialog"], true);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_EQ(updater["endpoints"][0], std::string("https://") + build::kUpdaterHost +
                                         "/api/v1/updates/latest?target={{target}}&arch={{arch}}"
                                         "&current_version={{current_version}}");
  EXPECT_EQ(updater["pubkey"], updater_pubkey());
}

TEST(AppContext, UpdaterKeyIsAKeyFileInBase64) {
  const std::string key = updater_pubkey();
  // The inner 42 bytes take 56 base64 characters without padding; the comment line and its newline
  // come before them, and the whole is encoded again.
  ASSERT_EQ(key.size(), 152u);
  auto file = common::base64_decode(key);
  ASSERT_TRUE(file);
  auto newline = file->find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string comment = file->substr(0, newline);
  std::string line = file->substr(newline + 1);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  auto raw = common::base64_decode(line);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), 42u);  // "Ed", the key id and the 32-byte key
  EXPECT_EQ(raw->substr(0, 2), "Ed");
  if (std::string_view(build::kUpdaterPubkey).empty()) {
    // The placeholder names its own key id in the comment, as a little-endian number.
    char id[17];
    // Walks from raw byte 9 down to byte 2, writing two digits at offset 2 * i. Each snprintf also
    // writes a NUL that the next call overwrites; the last lands in id[16], hence 17 characters.
    for (int i = 0; i < 8; ++i)
      std::snprintf(id + 2 * i, 3, "%02X", static_cast<unsigned char>((*raw)[2 + 7 - i]));
    EXPECT_TRUE(comment.ends_with(id)) << comment;
    EXPECT_EQ(updater_pubkey(), key);  // stable
  }
}

}  // namespace
}  // namespace quarvel::context
