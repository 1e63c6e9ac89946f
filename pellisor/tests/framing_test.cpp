/*
 * Sends JSON values through `write_native_message` into a real pipe and checks the exact bytes
 * that come out, or the error text. Every test goes through `encode`, which returns either the
 * frame or the error, so success and failure are checked alike.
 */
#include "pellisor/src/framing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace quarvel::pellisor {
namespace {

// Writes a response through a pipe and gives the bytes that came out, or the error.
[[nodiscard]] std::expected<std::string, std::string> encode(const nlohmann::json& value) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::string out;
  // A frame can be larger than the pipe holds, so without a concurrent reader the write below
  // would block forever.
  std::thread drain([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
  });
  std::expected<void, std::string> result;
  {
    FdWriter writer(fds[1]);
    result = write_native_message(writer, value);
  }
  ::close(fds[1]);
  // The read loop ends only once the write end is closed, so joining before that close would hang.
  drain.join();
  ::close(fds[0]);
  if (!result) return std::unexpected(result.error());
  return out;
}

TEST(WriteNativeMessage, WritesCompactJsonWithSortedKeysUpToTheLimit) {
  auto small = encode(nlohmann::json{{"method", "m"}, {"id", 1}, {"text", "é"}});
  ASSERT_TRUE(small.has_value());
  const std::string body = R"({"id":1,"method":"m","text":"é"})";
  // The body is 33 bytes, since "é" takes two, so the header is 21 00 00 00 in hex.
  const std::string header{static_cast<char>(body.size()), 0, 0, 0};
  EXPECT_EQ(*small, header + body);

  // A JSON string of N characters encodes to N + 2 bytes.
  auto at_limit = encode(nlohmann::json(std::string(kMaxMessageSize - 2, 'x')));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->size(), 4 + kMaxMessageSize);
  EXPECT_EQ(at_limit->substr(0, 4), std::string("\x00\x00\x10\x00", 4));

  auto over = encode(nlohmann::json(std::string(kMaxMessageSize - 1, 'x')));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "Native response exceeds the maximum supported size.");
}

TEST(WriteNativeMessage, ReportsTextThatCannotBeEncoded) {
  auto bad = encode(nlohmann::json{{"k", std::string("\xff")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("Native response could not be encoded as JSON: "))
      << bad.error();
}

}  // namespace
}  // namespace quarvel::pellisor
