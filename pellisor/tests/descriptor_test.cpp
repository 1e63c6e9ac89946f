/*
 * Pins how the runtime's connection descriptor is parsed, found and turned into the status the
 * browser sees. The parser tests work on text alone. The fixture's tests build home folders in a
 * temporary directory, write connection.json there and run read_runtime_descriptor with an
 * environment made from a map. Failures are then checked by kind, by words in the error text or by
 * the JSON that descriptor_error_status makes of them.
 */
#include "pellisor/src/descriptor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "common/testing/temp_dir.h"

namespace quarvel::pellisor {
namespace {

// The object form may list its members in any order and carry unknown ones such as "extra". The
// array form has no names, so position decides: protocolVersion, pid, runtimeVersion, wsUrl,
// updatedAt.
TEST(ParseRuntimeDescriptor, AcceptsTheObjectAndArrayForms) {
  auto object = parse_runtime_descriptor(
      R"( {"wsUrl":"ws://127.0.0.1:9","extra":[1],"updatedAt":18446744073709551615,
          "runtimeVersion":"1.2.3","pid":4294967295,"protocolVersion":1} )");
  ASSERT_TRUE(object.has_value()) << object.error();
  EXPECT_EQ(object->protocol_version, 1u);
  EXPECT_EQ(object->pid, 4294967295u);
  EXPECT_EQ(object->runtime_version, "1.2.3");
  EXPECT_EQ(object->ws_url, "ws://127.0.0.1:9");
  // This is the largest 64-bit value; a detour through double would round it up to 2^64 and lose
  // it.
  EXPECT_EQ(object->updated_at, 18446744073709551615ull);

  auto array = parse_runtime_descriptor(R"([2, 42, "v", "ws://h:1", 0])");
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ(array->protocol_version, 2u);  // the version is judged by the reader, not here
  EXPECT_EQ(array->pid, 42u);
}

TEST(ParseRuntimeDescriptor, RefusesWhatTheFormatForbids) {
  // The three valid last members, shared by the rows whose fault lies in protocolVersion, in pid
  // or after the object.
  const std::string good_tail = R"("runtimeVersion":"v","wsUrl":"ws://h:1","updatedAt":1)";
  // The number rows sit just outside the accepted ranges: 4294967296 is one more than the pid
  // accepted above, and 1.0 and 1e3 are refused although their values are whole. For arrays of the
  // wrong length the error must state the length found, 4 or 6. The last row gives its length of
  // 10 explicitly, because a plain literal would end at its leading NUL and add nothing.
  struct Case {
    std::string text;
    std::string names;  // part of the error text
  } cases[] = {
      {R"({"protocolVersion":1,"pid":1,"pid":2,)" + good_tail + "}", "pid"},
      {R"({"protocolVersion":"1","pid":1,)" + good_tail + "}", "protocolVersion"},
      {R"({"protocolVersion":1,"pid":-1,)" + good_tail + "}", "pid"},
      {R"({"protocolVersion":1,"pid":4294967296,)" + good_tail + "}", "pid"},
      {R"({"protocolVersion":1,"pid":1.0,)" + good_tail + "}", "pid"},
      {R"({"protocolVersion":4294967296,"pid":1,)" + good_tail + "}", "protocolVersion"},
      {R"({"protocolVersion":1,"pid":1,"runtimeVersion":"v","wsUrl":"ws://h:1","updatedAt":-1})",
       "updatedAt"},
      {R"({"protocolVersion":1,"pid":1,"runtimeVersion":"v","wsUrl":"ws://h:1","updatedAt":1e3})",
       "updatedAt"},
      {R"({"protocolVersion":1,"pid":1,"runtimeVersion":"v","updatedAt":1})", "wsUrl"},
      {R"({"protocolVersion":1,"pid":1,"runtimeVersion":5,"wsUrl":"ws://h:1","updatedAt":1})",
       "runtimeVersion"},
      {R"([1, 42, "v", "ws://h:1"])", "4"},
      {R"([1, 42, "v", "ws://h:1", 0, 0])", "6"},
      {R"("ws://h:1")", "string"},
      {R"({"protocolVersion":1,"pid":1,)" + good_tail + "} trailing", "parse error"},
      {"", "parse error"},
      {R"([1, 42, "v", "ws://h:1", 0])" + std::string("\0 trailing", 10), "NUL"},
  };
  for (const auto& c : cases) {
    auto d = parse_runtime_descriptor(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    EXPECT_NE(d.error().find(c.names), std::string::npos) << c.text << " -> " << d.error();
  }
}

// Supplies a private folder tree and a fake environment, so the outcome does not depend on the
// HOME of the process running the tests.
class ReadDescriptor : public ::testing::Test {
 protected:
  // Puts the content where the reader looks below a home folder and returns the file's path. An
  // existing file is truncated, and the temporary stream closes at the end of its statement, so
  // the content is on disk before the path is returned.
  std::filesystem::path write(const std::filesystem::path& home, const std::string& content) {
    const auto dir = home / "data" / "runtime" / "chrome";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "connection.json", std::ios::binary) << content;
    return dir / "connection.json";
  }

  HostContext context(std::map<std::string, std::string> vars) {
    HostContext ctx;
    // The lambda owns its copy of the map, so the context stays usable after this function
    // returns. A name not in the map reads as unset.
    ctx.env = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
    return ctx;
  }

  // Must stay declared before root_, which is initialised from it.
  common::testing::TempDir temp_{"pellisor-descriptor"};
  const std::filesystem::path root_ = temp_.path();
};

// All three files exist with the same valid content, so only the returned path shows which home
// won. Each row drops the previous winner, and the next variable must take over. QUARVEL_HOME
// names the home itself, while HOME and USERPROFILE get ".quarvel" appended.
TEST_F(ReadDescriptor, FindsTheHomeInOrderOfPreference) {
  const std::string valid = R"([1, 7, "v", "ws://127.0.0.1:9", 5])";
  const auto via_quarvel = write(root_ / "q", valid);
  const auto via_home = write(root_ / "h" / ".quarvel", valid);
  const auto via_profile = write(root_ / "p" / ".quarvel", valid);
  struct Case {
    std::map<std::string, std::string> env;
    std::filesystem::path expected;
  } cases[] = {
      {{{"QUARVEL_HOME", (root_ / "q").string()},
        {"HOME", (root_ / "h").string()},
        {"USERPROFILE", (root_ / "p").string()}},
       via_quarvel},
      {{{"HOME", (root_ / "h").string()}, {"USERPROFILE", (root_ / "p").string()}}, via_home},
      {{{"USERPROFILE", (root_ / "p").string()}}, via_profile},
  };
  for (const auto& c : cases) {
    auto located = read_runtime_descriptor(context(c.env));
    ASSERT_TRUE(located.has_value()) << c.expected;
    EXPECT_EQ(located->path, c.expected);
    EXPECT_EQ(located->descriptor.pid, 7u);
  }
  auto none = read_runtime_descriptor(context({}));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, DescriptorError::Kind::HomeUnresolved);
}

TEST_F(ReadDescriptor, ClassifiesEachFailureAsTheBrowserSeesIt) {
  const auto home = root_ / "home";
  // Starts each case from an empty home, so no file of an earlier case is found; a null content
  // leaves the descriptor missing. The lambda returns a value, which rules out ASSERT_FALSE, so
  // the last line guards against reading an error that is not there.
  auto status_for = [&](const std::string* content) {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    if (content != nullptr) write(home, *content);
    auto located = read_runtime_descriptor(context({{"QUARVEL_HOME", home.string()}}));
    EXPECT_FALSE(located.has_value());
    return located ? nlohmann::json() : descriptor_error_status(located.error());
  };
  const std::string path = (home / "data" / "runtime" / "chrome" / "connection.json").string();

  auto missing = status_for(nullptr);
  // Compares the whole object, so an unexpected extra member fails too; the later cases check
  // single members.
  EXPECT_EQ(missing,
            (nlohmann::json{{"descriptorPath", path},
                            {"error",
                             {{"code", "runtime_descriptor_missing"},
                              {"message", "Runtime connection descriptor was not found."}}},
                            {"nativeHost", "connected"},
                            {"nativeHostVersion", "0.1.0"},
                            {"protocolVersion", 1},
                            {"runtime", "not_running"}}));

  // The text parses well, and only the reader's version check refuses it. The wsUrl "x" shows that
  // this happens without the address being judged.
  const std::string v2 =
      R"({"protocolVersion":2,"pid":1,"runtimeVersion":"v","wsUrl":"x","updatedAt":1})";
  auto mismatch = status_for(&v2);
  EXPECT_EQ(mismatch["runtime"], "version_mismatch");
  EXPECT_EQ(mismatch["error"]["code"], "runtime_descriptor_protocol_unsupported");
  EXPECT_EQ(mismatch["error"]["message"],
            "Runtime descriptor protocol version is not supported: 2");
  EXPECT_FALSE(mismatch.contains("descriptorPath"));

  // The byte FF cannot occur in UTF-8, so this counts as a failed read rather than as invalid
  // JSON.
  const std::string not_utf8 = "[1, 7, \"\xff\", \"ws://h:1\", 5]";
  auto unreadable = status_for(&not_utf8);
  EXPECT_EQ(unreadable["runtime"], "unreachable");
  EXPECT_EQ(unreadable["error"]["code"], "runtime_descriptor_read_failed");
  EXPECT_EQ(unreadable["descriptorPath"], path);

  // Repeating pid is refused even though both values agree.
  const std::string dup =
      R"({"protocolVersion":1,"pid":1,"pid":1,"runtimeVersion":"v","wsUrl":"x","updatedAt":1})";
  auto invalid = status_for(&dup);
  EXPECT_EQ(invalid["runtime"], "unreachable");
  EXPECT_EQ(invalid["error"]["code"], "runtime_descriptor_invalid");
  EXPECT_EQ(invalid["descriptorPath"], path);
  EXPECT_FALSE(invalid.contains("runtimePid"));

  // A folder where the file should be exists but cannot be read as text.
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home / "data" / "runtime" / "chrome" / "connection.json");
  auto folder = read_runtime_descriptor(context({{"QUARVEL_HOME", home.string()}}));
  ASSERT_FALSE(folder.has_value());
  // A folder gives ReadFailed, unlike the pipe and the device in the next test, which give
  // Invalid.
  EXPECT_EQ(folder.error().kind, DescriptorError::Kind::ReadFailed);
}

TEST_F(ReadDescriptor, OnlyAModestRegularFileIsRead) {
  const auto home = root_ / "home";
  const auto path = write(home, "");
  const auto ctx = context({{"QUARVEL_HOME", home.string()}});
  // ASSERT_FALSE leaves only this lambda when it fails, so the test goes on to the next kind of
  // file.
  auto invalid_because = [&](const std::string& words) {
    auto located = read_runtime_descriptor(ctx);
    ASSERT_FALSE(located.has_value());
    EXPECT_EQ(located.error().kind, DescriptorError::Kind::Invalid);
    EXPECT_NE(located.error().text.find(words), std::string::npos) << located.error().text;
    EXPECT_EQ(descriptor_error_status(located.error())["runtime"], "unreachable");
  };

  // A pipe with no writer would block a plain open for good; an endless device would be read
  // until memory runs out; a huge (here sparse) file would be read whole.
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  invalid_because("not a regular file");
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/zero", path);
  invalid_because("not a regular file");
  // The link must go before the next write, which would otherwise follow it and send the text to
  // /dev/zero.
  std::filesystem::remove(path);
  write(home, R"([1, 7, "v", "ws://h:1", 5])");
  // Extends the short valid file to 1 GiB, 1024 times the limit, without storing that much data.
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
  invalid_because("larger than 1048576 bytes");

  // Right at the bound it is still read and judged as JSON.
  write(home, R"([1, 7, "v", "ws://h:1", 5])" + std::string(kMaxDescriptorSize - 26, ' '));
  // The array takes 26 characters and spaces, which JSON allows after a value, fill the rest. This
  // check fails if the array's text changes without the 26 being adjusted.
  ASSERT_EQ(std::filesystem::file_size(path), kMaxDescriptorSize);
  EXPECT_TRUE(read_runtime_descriptor(ctx).has_value());
}

// A parser message may quote the text around the fault. If it cut a multi-byte character in half,
// dump would throw and the browser would get no status, so each case encodes the status as well.
TEST_F(ReadDescriptor, FaultsInsideTheFileStillGiveAnEncodableStatus) {
  const auto home = root_ / "home";
  const auto ctx = context({{"QUARVEL_HOME", home.string()}});
  // UTF-8 that is no JSON, with the fault at a multi-byte character.
  for (const std::string content :
       {"\xC3\xA9", "{\"pid\":\xE2\x82\xAC}", "\xEF\xBB\xBF[1,7,\"v\",\"ws://h:1\",5]"}) {
    write(home, content);
    auto located = read_runtime_descriptor(ctx);
    ASSERT_FALSE(located.has_value()) << content;
    // The bytes are valid UTF-8, so the kind is Invalid and not ReadFailed. In the third text the
    // array itself is well formed, and only the byte order mark before it causes the refusal.
    EXPECT_EQ(located.error().kind, DescriptorError::Kind::Invalid) << content;
    EXPECT_NO_THROW(descriptor_error_status(located.error()).dump()) << content;
  }
  // Members the host ignores may repeat a key inside them; the five it reads may not repeat.
  write(home,
        R"({"protocolVersion":1,"pid":3,"runtimeVersion":"v","wsUrl":"ws://h:1","updatedAt":1,)"
        R"("meta":{"k":1,"k":2}})");
  auto located = read_runtime_descriptor(ctx);
  ASSERT_TRUE(located.has_value()) << located.error().text;
  EXPECT_EQ(located->descriptor.pid, 3u);
}

}  // namespace
}  // namespace quarvel::pellisor
