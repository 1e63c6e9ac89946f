#include "plugins/misc/src/system_info.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/host_name.hpp>
#include <future>
#include <regex>

#include "common/testing/loopback_http.h"
#include "plugins/misc/src/cipher.h"
#include "plugins/misc/tests/app_info_support.h"

namespace quarvel::misc {
namespace {

struct FakeFacts : platform::SystemFacts {
  std::optional<std::string> host = "PC1", version, locale, zone, mac;
  std::expected<std::string, std::error_code> id =
      std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::string os_name() const override { return "Windows"; }
  std::string platform() const override { return "windows"; }
  std::string target_arch() const override { return "x64"; }
  std::string cpu_arch() const override { return "x86_64"; }
  std::string os_type() const override { return "windows"; }
  std::string family() const override { return "windows"; }
  std::optional<std::string> os_version() const override { return "10.0.22631"; }
  std::string end_of_line() const override { return "\r\n"; }
  std::optional<std::string> host_name() const override { return host; }
  std::optional<std::string> long_os_version() const override { return version; }
  std::optional<std::string> ui_locale() const override { return locale; }
  std::optional<std::string> time_zone() const override { return zone; }
  std::expected<std::string, std::error_code> machine_id() const override { return id; }
  std::optional<std::string> mac_address() const override { return mac; }
};

TEST(CollectSystemInfo, FallsBackFieldByField) {
  FakeFacts f;
  f.host = std::nullopt;
  auto info = collect_system_info(f);
  EXPECT_EQ(
      to_json(info).dump(),
      R"({"os_name":"Windows","host_name":"Unknown","cpu_arch":"x86_64","os_version":"Unknown",)"
      R"("os_locale":"en-US","os_timezone":"UTC","target_arch":"x64","platform":"windows"})");
  f.host = "box";
  f.version = "Debian GNU/Linux 12 (bookworm)";
  f.locale = "zh-CN";
  f.zone = "Asia/Shanghai";
  info = collect_system_info(f);
  EXPECT_EQ(info.host_name, "box");
  EXPECT_EQ(info.os_version, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info.os_locale, "zh-CN");
  EXPECT_EQ(info.os_timezone, "Asia/Shanghai");
}

TEST(CollectSystemInfo, ReportsThisMachine) {
  auto info = collect_system_info();
  EXPECT_EQ(info.host_name, boost::asio::ip::host_name());
  EXPECT_FALSE(info.os_version.empty());
#if defined(__x86_64__)
  EXPECT_EQ(info.cpu_arch, "x86_64");
  EXPECT_EQ(info.target_arch, "x64");
#endif
}

TEST(Fingerprint, SourceTextAndDigest) {
  FakeFacts f;
  f.mac = "00:1A:2B:3C:4D:5E";
  EXPECT_EQ(compute_fingerprint(f), md5_hash("x86_64-Windows-PC1-00:1A:2B:3C:4D:5E"));
  f.mac = std::nullopt;
  EXPECT_EQ(compute_fingerprint(f), md5_hash("x86_64-Windows-PC1-"));
  f.host = std::nullopt;
  EXPECT_EQ(compute_fingerprint(f), md5_hash("x86_64-Windows-Unknown-"));
  f.id = "";  // readable but blank: the identifier still wins over the fallback
  EXPECT_EQ(compute_fingerprint(f), md5_hash(""));
  f.id = "3d1219c7";
  EXPECT_EQ(compute_fingerprint(f), md5_hash("3d1219c7"));
}

TEST(Fingerprint, OnceForTheProcessFromAnyThread) {
  std::vector<std::future<std::string>> calls;
  calls.reserve(8);
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [] { return get_fingerprint(); }));
  auto info = std::async(std::launch::async, [] { return get_app_info({}); });
  std::string first = calls[0].get();
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
  EXPECT_EQ(info.get().fingerprint, first);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}")));
  auto id = platform::native_system_facts().machine_id();
  if (id) {
    EXPECT_EQ(first, md5_hash(*id));
  }
}

TEST(AppInfo, SixteenTextFieldsInOrder) {
  PackageFacts pkg{"Tessivar", "0.1.4", "Makers", "An assistant", "quarvel"};
  auto j = to_json(get_app_info(pkg));
  EXPECT_EQ(testing::text_field_names(j), testing::kAppInfoFields);
  EXPECT_EQ(j["name"], "Tessivar");
  EXPECT_EQ(j["env"], "prod");
  EXPECT_TRUE(
      std::regex_match(j["build_timestamp"].get<std::string>(), std::regex("[1-9][0-9]{9,}")));
  EXPECT_FALSE(j["base_url"].get<std::string>().ends_with("/"));
  EXPECT_EQ(j["cpu_arch"], get_cpu_arch());
  EXPECT_EQ(j["os_version"], get_long_os_version());
}

// A loopback server that answers every request with `reply`, or holds it unanswered.
class ProbedServer {
 public:
  explicit ProbedServer(std::string reply)
      : server_([reply = std::move(reply)](const common::testing::HttpRequest&,
                                           common::testing::LoopbackHttpServer::Connection& c) {
          if (reply.empty())
            c.stall();
          else
            c.send(reply);
        }) {}
  std::string url() const { return server_.url("/"); }

 private:
  common::testing::LoopbackHttpServer server_;
};

TEST(ProbeReachable, AnyAnswerCountsSilenceAndRefusalDoNot) {
  {
    ProbedServer s("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(probe_reachable(s.url(), std::chrono::seconds(5)));
  }
  {
    ProbedServer s("");
    EXPECT_FALSE(probe_reachable(s.url(), std::chrono::milliseconds(200)));
  }
  std::string closed;
  {
    ProbedServer s("");
    closed = s.url();
  }
  EXPECT_FALSE(probe_reachable(closed, std::chrono::seconds(2)));
  EXPECT_FALSE(probe_reachable("file:///etc/hostname", std::chrono::seconds(2)));
}

}  // namespace
}  // namespace quarvel::misc
