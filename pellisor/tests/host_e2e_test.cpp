// Runs the built host as a browser does: frames on its standard input, frames and console
// lines read back, against a stand-in runtime on loopback and descriptors in a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/testing/temp_dir.h"
#include "pellisor/tests/support/host_process.h"
#include "pellisor/tests/support/runtime_stub.h"

namespace quarvel::pellisor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Environment;
using testing::frame;
using testing::HostRun;
using testing::RuntimeSession;
using testing::RuntimeStub;

// Console of a run that ended because its input ended. Tests compare the whole list, so an
// additional line fails them too.
const std::vector<std::string> kCleanRun = {"Quarvel Pellisor started.",
                                            "Quarvel Pellisor stopped."};

// Console of a run that ended on a fault: the error line takes the place of the "stopped" line, so
// the two never appear together.
std::vector<std::string> fatal(const std::string& error) {
  return {"Quarvel Pellisor started.", "Quarvel Pellisor exited with error: " + error};
}

// Builds a length prefix alone, lowest byte first, so that a test can announce a length that does
// not match its body. For example 1'048'577 is 0x100001 and gives the bytes 01 00 10 00.
std::string raw_length(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
}

// Gives each test its own home directory and the means to put a descriptor there, run the host
// against it and read its log back. The order within a test matters: the descriptor has to be
// written before the run that should see it, and the log is read after the run has ended.
class Host : public ::testing::Test {
 protected:
  // Only the bare home is made. Until a test writes a descriptor, the host finds none and reports
  // "not_running".
  void SetUp() override { fs::create_directories(home()); }

  fs::path home() const { return root_ / "home"; }
  fs::path descriptor_path() const {
    return home() / "data" / "runtime" / "chrome" / "connection.json";
  }
  Environment env() const { return {{"QUARVEL_HOME", home().string()}}; }

  // Takes raw text so that tests can write malformed descriptors as well. A second call replaces
  // the earlier content, and the temporary stream closes at the end of the statement, so the file
  // is complete before a host starts.
  void write_descriptor(const std::string& content) const {
    fs::create_directories(descriptor_path().parent_path());
    std::ofstream(descriptor_path(), std::ios::binary) << content;
  }
  // Writes a well-formed descriptor. The pid and the time are fixed marks that the status tests
  // look for in the answer, and the default version differs from the one the stub reports, so a
  // test can tell which source was used.
  void write_descriptor_for(const std::string& ws_url, const std::string& version = "1.4.0") const {
    write_descriptor(json{
        {"protocolVersion", 1},
        {"pid", 4242},
        {"runtimeVersion", version},
        {"wsUrl", ws_url},
        {"updatedAt",
         1700000000000}}.dump());
  }

  // The log's records without their time stamps.
  std::vector<std::string> log_records(const fs::path& file) const {
    std::vector<std::string> records;
    // A log that does not exist opens as a failed stream, so the loop is skipped and the result is
    // an empty list.
    std::ifstream in(file);
    // The whole line has to match: digits, one space, then the record, which is captured.
    // "1700000000000 method=host.log detail=big" gives "method=host.log detail=big".
    const std::regex record("[0-9]+ (method=.*)");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      // This check does not stop the loop. A line that fails it adds an empty record, so the later
      // comparison of the list fails as well.
      EXPECT_TRUE(std::regex_match(line, m, record)) << line;
      records.push_back(m[1]);
    }
    return records;
  }
  std::vector<std::string> log_records() const {
    return log_records(home() / "logs" / "pellisor.log");
  }

  HostRun run(const std::string& input) const { return run(env(), input); }
  // Uses the shipped binary. The test that needs the read time-out hook calls `run_host_binary`
  // itself with the other one.
  HostRun run(const Environment& e, const std::string& input) const {
    return testing::run_host_binary(PELLISOR_BINARY, e, input);
  }

  // Has to stay declared before `root_`: members are initialised in order of declaration, and
  // `root_` reads its path.
  common::testing::TempDir temp_{"pellisor-e2e"};
  const fs::path root_ = temp_.path();
};

// Input that stops before or within the four-byte length counts as a normal end, tried with zero,
// two and three bytes. Only a stop inside the body is a fault, which the next test covers.
TEST_F(Host, EndsCleanlyWhenInputEndsOutsideAFrameBody) {
  // The explicit sizes keep the zero bytes, at which a conversion from a plain literal would stop.
  for (const std::string& input :
       {std::string(), std::string("\x05\x00", 2), std::string("\x05\x00\x00", 3)}) {
    const auto r = run(input);
    EXPECT_EQ(r.console, kCleanRun) << input.size();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.responses.empty());
    EXPECT_TRUE(r.stray.empty());
  }
}

TEST_F(Host, FramingFaultsEndTheRunWithAnErrorAfterEarlierAnswers) {
  // This message is known to produce one answer. It goes ahead of each fault, and after the fault
  // too where possible, so exactly one response shows both that earlier work was delivered and
  // that the host stopped reading.
  const std::string answered = frame(json{{"id", 1}, {"method", "host.log"}});
  // Each input has one fault. A length of zero is a complete frame whose empty body is not JSON.
  // The ten-byte length is followed by only four bytes, so the body is truncated. The 200 nested
  // arrays are well-formed, so their refusal pins a limit on nesting depth. The explicit size of 5
  // keeps the zero byte between the two objects, which would otherwise be lost along with the
  // second object.
  struct Case {
    std::string input;
    std::string error;  // the start of the error text
  } cases[] = {
      // The announced body is never read: no body follows it here at all.
      {raw_length(1'048'577), "Native message exceeds the maximum supported size."},
      {raw_length(0xFFFFFFFF) + "{}", "Native message exceeds the maximum supported size."},
      {raw_length(10) + "{\"a\"", "failed to fill whole buffer"},
      {raw_length(0), "Native message is not valid JSON: "},
      {frame(std::string("{\"id\":1")), "Native message is not valid JSON: "},
      {frame(std::string("{} {}")), "Native message is not valid JSON: "},
      {frame(std::string("{}\0{}", 5)), "Native message is not valid JSON: "},
      {frame(std::string("\"\xff\"")), "Native message is not valid JSON: "},
      // Only JSON whitespace may surround the value, not a byte-order mark.
      {frame(std::string("\xEF\xBB\xBF{}")), "Native message is not valid JSON: "},
      {frame(std::string(200, '[') + std::string(200, ']')), "Native message is not valid JSON: "},
  };
  for (const auto& c : cases) {
    // Nothing may follow a truncated body, or it would fill the body up.
    const bool truncated = c.error == "failed to fill whole buffer";
    // In the truncated case six of the ten bytes are outstanding. A following frame would supply
    // them, and the host would report bad JSON instead of the short read.
    const auto r = run(answered + c.input + (truncated ? "" : answered));
    ASSERT_EQ(r.console.size(), 2u) << c.error;
    EXPECT_EQ(r.console[0], "Quarvel Pellisor started.");
    // Only the start is compared, because the JSON errors continue with the parser's own
    // description.
    EXPECT_TRUE(r.console[1].starts_with("Quarvel Pellisor exited with error: " + c.error))
        << r.console[1];
    EXPECT_NE(r.exit_code, 0);
    ASSERT_EQ(r.responses.size(), 1u) << c.error;  // the message before the fault only
    EXPECT_EQ(r.responses[0]["result"], (json{{"ok", true}}));
    EXPECT_TRUE(r.stray.empty());
  }
}

TEST_F(Host, ReadsABodyOfExactlyTheLimit) {
  json message = {{"id", 9}, {"method", "host.log"}, {"params", {{"event", "big"}}}, {"pad", ""}};
  // Measured with an empty "pad" already present, so its key, quotes and comma are counted. Each
  // "p" then adds exactly one byte, as it needs no escape: the 62 bytes here leave 1'048'514 for
  // the padding.
  const auto overhead = message.dump().size();
  message["pad"] = std::string(1'048'576 - overhead, 'p');
  ASSERT_EQ(message.dump().size(), 1'048'576u);
  const auto r = run(frame(message));
  EXPECT_EQ(r.console, kCleanRun);
  ASSERT_EQ(r.responses.size(), 1u);
  EXPECT_EQ(r.responses[0]["id"], 9);
  EXPECT_EQ(log_records(), std::vector<std::string>{"method=host.log detail=big"});
}

// Sends ten messages in one run, none of which may end it: unknown methods and messages that are
// not even objects still get an answer. The index of a response equals the index of its message
// below.
TEST_F(Host, AnswersEachMessageInOrderWithKeysInByteOrder) {
  // Raw strings are used where the text itself matters: a `json` object would sort "method" behind
  // "id" and could not hold the key "method" twice.
  const std::string input =
      frame(std::string(R"({"method":"host.log","id":7,"params":{"event":"opened"}})")) +
      frame(json{{"id", "a"}, {"type", "hello"}}) +
      frame(json{{"method", 5}, {"type", "host.status"}}) + frame(json::array({1})) +
      frame(json("host.log")) + frame(json{{"method", "Hello"}}) +
      frame(json{{"method", "host.Status"}, {"id", {{"x", 1}}}}) +
      frame(std::string(R"({"method":"host.log","method":"nope","id":1})")) +
      frame(json{{"method", "host.log"}, {"params", {{"event", 5}}}}) +
      frame(json{{"method", "host.log"}, {"params", {{"event", "a\nb"}}}});
  const auto r = run(input);
  EXPECT_EQ(r.console, kCleanRun);
  EXPECT_EQ(r.exit_code, 0);
  ASSERT_EQ(r.responses.size(), 10u);

  // Exact bytes: member order follows the names, not their arrival.
  EXPECT_EQ(r.responses[0].dump(),
            R"({"id":7,"method":"host.log","result":{"ok":true},"type":"response"})");
  // Without a "method" member the name is taken from "type". The answer still gives it under
  // "method", as its own "type" says what kind of answer it is.
  EXPECT_EQ(r.responses[1]["method"], "hello");
  EXPECT_EQ(r.responses[1]["id"], "a");
  EXPECT_EQ(r.responses[1]["type"], "response");
  EXPECT_EQ(r.responses[1]["result"]["runtime"], "not_running");
  // A "method" that is not a string is treated like a missing one, so "type" decides here too. The
  // message has no id, and the answer then carries null.
  EXPECT_EQ(r.responses[2]["method"], "host.status");
  EXPECT_EQ(r.responses[2]["id"], nullptr);
  EXPECT_EQ(r.responses[2]["type"], "response");
  // Builds the complete error answer, so that the comparisons below also catch additional members.
  // The name asked for appears both in the message and under "method"; it is empty if the message
  // held none.
  auto unsupported = [](const std::string& method, const json& id) {
    return json{{"error",
                 {{"code", "unsupported_method"},
                  {"message", "Native host method is not supported: " + method}}},
                {"id", id},
                {"method", method},
                {"type", "error"}};
  };
  // An array and a bare string have no members to read a method or id from. The text "host.log" on
  // its own is therefore not taken as a method name.
  EXPECT_EQ(r.responses[3], unsupported("", nullptr));
  EXPECT_EQ(r.responses[4], unsupported("", nullptr));
  EXPECT_EQ(r.responses[5], unsupported("Hello", nullptr));
  // Names are matched with regard to case, and an id of any JSON type, here an object, is handed
  // back unchanged.
  EXPECT_EQ(r.responses[6], unsupported("host.Status", json{{"x", 1}}));
  EXPECT_EQ(r.responses[7], unsupported("nope", 1));  // a repeated key keeps its last value
  EXPECT_EQ(r.responses[8]["result"], (json{{"ok", true}}));
  EXPECT_EQ(r.responses[9]["result"], (json{{"ok", true}}));

  // Ten messages leave eight records, because "hello" and "host.status" are not logged. An event
  // that is not a string becomes "unknown", and the line break is written as a backslash followed
  // by "n".
  EXPECT_EQ(log_records(), (std::vector<std::string>{
                               "method=host.log detail=opened",
                               "method= detail=unsupported_method",
                               "method= detail=unsupported_method",
                               "method=Hello detail=unsupported_method",
                               "method=host.Status detail=unsupported_method",
                               "method=nope detail=unsupported_method",
                               "method=host.log detail=unknown",
                               // a line break from the extension cannot start a record
                               "method=host.log detail=a\\nb",
                           }));
}

// Walks through the states in an order that matters: no home, a live runtime, the same home moved
// under a profile directory, faulty descriptors and finally no descriptor. Each step starts a new
// host but works on the files the previous step left.
TEST_F(Host, ReportsTheRuntimeStatusForEachKindOfDescriptor) {
  RuntimeStub runtime;
  const json base = {
      {"nativeHost", "connected"}, {"nativeHostVersion", "0.1.0"}, {"protocolVersion", 1}};
  // Runs a host for a single status message. If no response came, it returns a null value instead
  // of indexing an empty list, so the caller's comparison fails and the test goes on.
  auto status = [&](const Environment& e) {
    const auto r = run(e, frame(json{{"id", 1}, {"method", "host.status"}}));
    EXPECT_EQ(r.console, kCleanRun);
    EXPECT_EQ(r.responses.size(), 1u);
    return r.responses.empty() ? json() : r.responses[0]["result"];
  };

  // No home at all.
  auto unresolved = base;
  unresolved["runtime"] = "not_running";
  unresolved["error"] = {{"code", "quarvel_home_unresolved"},
                         {"message", "QUARVEL_HOME could not be resolved."}};
  // The whole object is compared, so this also shows that no "descriptorPath" is given: without a
  // home there is no path to name.
  EXPECT_EQ(status({}), unresolved);

  // Running runtime: its reported version wins over the descriptor's.
  write_descriptor_for(runtime.ws_url());
  auto connected = base;
  // Adds the fields of a live runtime to the three that each status has. The pid and the time come
  // from the descriptor, while "9.9.9" from the stub replaces the file's "1.4.0".
  connected.update(json{{"descriptorPath", descriptor_path().string()},
                        {"runtime", "connected"},
                        {"runtimePid", 4242},
                        {"runtimeVersion", "9.9.9"},
                        {"updatedAt", 1700000000000}});
  EXPECT_EQ(status(env()), connected);
  // The version was obtained by a real request, not by merely opening a connection.
  EXPECT_EQ(runtime.requests().back()["type"], "runtime.get");

  // Found through USERPROFILE alone; the line log then has no home and writes nothing.
  const auto profile = root_ / "profile";
  // Only the parent is created. The ".quarvel" directory inside it is the renamed home, which
  // brings its descriptor along.
  fs::create_directories(profile);
  fs::rename(home(), profile / ".quarvel");
  auto via_profile = status({{"USERPROFILE", profile.string()}});
  EXPECT_EQ(via_profile["runtime"], "connected");
  EXPECT_EQ(via_profile["descriptorPath"],
            (profile / ".quarvel" / "data" / "runtime" / "chrome" / "connection.json").string());
  // With QUARVEL_HOME set, this same message would leave a record, so the missing directory shows
  // that the log does not follow the profile path.
  run({{"USERPROFILE", profile.string()}}, frame(json{{"method", "host.log"}}));
  EXPECT_FALSE(fs::exists(profile / ".quarvel" / "logs"));
  // The cases below write and read through `home()` again, so the directory has to be back in its
  // place.
  fs::rename(profile / ".quarvel", home());

  // A descriptor may also be an array holding the values in the order of the first object:
  // protocol version, pid, runtime version, address, time. That the last two cases get as far as
  // an address error shows that the array form was accepted. The "wss" address uses the stub's
  // live port, so the scheme alone can be the reason for its refusal. A repeated "pid" makes the
  // descriptor invalid, whereas a repeated key in a browser message is tolerated.
  struct Case {
    std::string descriptor;
    std::string runtime;
    std::string code;
  } cases[] = {
      {R"({"protocolVersion":2,"pid":1,"runtimeVersion":"v","wsUrl":"ws://127.0.0.1:1","updatedAt":1})",
       "version_mismatch", "runtime_descriptor_protocol_unsupported"},
      {R"({"protocolVersion":1,"pid":1,"pid":1,"runtimeVersion":"v","wsUrl":"ws://127.0.0.1:1","updatedAt":1})",
       "unreachable", "runtime_descriptor_invalid"},
      {R"([1, 1, "v", "wss://127.0.0.1:)" + std::to_string(runtime.port()) + R"(", 1])",
       "unreachable", "runtime_ws_url_unsupported"},
      {R"([1, 1, "v", "ws://127.0.0.1", 1])", "unreachable", "runtime_ws_url_missing_port"},
  };
  for (const auto& c : cases) {
    write_descriptor(c.descriptor);
    auto s = status(env());
    EXPECT_EQ(s["runtime"], c.runtime) << c.descriptor;
    EXPECT_EQ(s["error"]["code"], c.code) << c.descriptor;
  }
  fs::remove(descriptor_path());
  auto missing = status(env());
  EXPECT_EQ(missing["runtime"], "not_running");
  // Where the home is known, the path is reported even if no file is there.
  EXPECT_EQ(missing["descriptorPath"], descriptor_path().string());
}

TEST_F(Host, StatusDependsOnWhatTheRuntimeAnswers) {
  // Answers with the expected type but no version in the payload, so the host has to fall back on
  // the descriptor's version.
  RuntimeStub unversioned([](RuntimeSession& s, const json& req) {
    s.text(json{
        {"requestId", req["requestId"]}, {"type", "runtime.status"}, {"payload", {{"build", 3}}}});
  });
  // Echoes the request id, so the message is taken as the reply. Only then does its type matter;
  // with another id it would be skipped as unrelated.
  RuntimeStub wrong_type([](RuntimeSession& s, const json& req) {
    s.text(json{{"requestId", req["requestId"]}, {"type", "runtime.other"}});
  });
  write_descriptor_for(unversioned.ws_url(), "from-file");
  // "hello" here and "host.hello" below both return the same kind of result as "host.status".
  auto r = run(frame(json{{"method", "hello"}}));
  ASSERT_EQ(r.responses.size(), 1u);
  EXPECT_EQ(r.responses[0]["result"]["runtime"], "connected");
  EXPECT_EQ(r.responses[0]["result"]["runtimeVersion"], "from-file");

  write_descriptor_for(wrong_type.ws_url(), "from-file");
  r = run(frame(json{{"method", "host.hello"}}));
  ASSERT_EQ(r.responses.size(), 1u);
  const auto& result = r.responses[0]["result"];
  // The descriptor was read before the exchange failed, so its version and pid remain in the
  // result next to the error.
  EXPECT_EQ(result["runtime"], "unreachable");
  EXPECT_EQ(result["runtimeVersion"], "from-file");
  EXPECT_EQ(result["runtimePid"], 4242);
  EXPECT_EQ(result["error"], (json{{"code", "runtime_response_invalid"},
                                   {"message", "Runtime returned an unexpected response type."}}));
}

TEST_F(Host, ParserFaultsInsideACharacterAreAnsweredAndTheRunGoesOn) {
  // A parser's message that quoted half a character could not be encoded in the answer and
  // used to end the host on every message while the file or the runtime stayed so.
  const json status = {{"id", 1}, {"method", "host.status"}};
  // An empty object is a valid payload, since the request id is generated, so any error in the
  // answer comes from the descriptor or the reply.
  const json relay = {
      {"id", 2}, {"method", "runtime.request"}, {"params", {{"message", json::object()}}}};
  // Both texts hold a character of several bytes where the parser expects something else: "é" is
  // C3 A9 and "€" is E2 82 AC. The parser stops at the first byte, which on its own is not valid
  // UTF-8.
  for (const std::string content : {"\xC3\xA9", "{\"pid\":\xE2\x82\xAC}"}) {
    write_descriptor(content);
    const auto r = run(frame(status) + frame(relay));
    EXPECT_EQ(r.console, kCleanRun);
    ASSERT_EQ(r.responses.size(), 2u);
    // Status reports the fault inside a normal result, while the relay turns the same fault into
    // an error answer. Two responses show that the first fault did not end the run.
    EXPECT_EQ(r.responses[0]["result"]["error"]["code"], "runtime_descriptor_invalid");
    EXPECT_EQ(r.responses[1]["error"]["code"], "runtime_descriptor_invalid");
  }
  for (const std::string& reply : {std::string("\xC3\xA9"), std::string("\xEF\xBB\xBF{}")}) {
    // The handler refers to `reply` without copying it. That works because the stub is destroyed
    // within the same pass of the loop.
    RuntimeStub runtime([&](RuntimeSession& s, const json&) { s.text(reply); });
    write_descriptor_for(runtime.ws_url());
    // The order is reversed from the loop above, so the relay's answer comes first.
    const auto r = run(frame(relay) + frame(status));
    EXPECT_EQ(r.console, kCleanRun);
    ASSERT_EQ(r.responses.size(), 2u);
    EXPECT_EQ(r.responses[0]["error"]["code"], "runtime_response_invalid");
    EXPECT_EQ(r.responses[1]["result"]["error"]["code"], "runtime_response_invalid");
  }
}

// Follows six requests through the host: what the runtime receives, what the browser gets back and
// what the log keeps. Messages 1 to 4 are relayed; 5 has no payload and 6 has a numeric request
// id, so both are refused before anything is sent.
TEST_F(Host, RelaysRequestsAndLogsThem) {
  // Sends an unrelated text and a binary message first, which the host has to pass over. The reply
  // then carries the request exactly as it arrived, so the test can compare both directions. Only
  // "with.command" gets a "command" in its payload, which decides whether the reply is logged.
  RuntimeStub runtime([](RuntimeSession& s, const json& req) {
    s.text(json{{"type", "runtime.event"}});
    s.binary("\x01\x02");
    json payload = {{"echo", req}};
    if (req.value("type", "") == "with.command") payload["command"] = {{"name", "open"}};
    s.text(json{{"requestId", req["requestId"]}, {"type", "runtime.reply"}, {"payload", payload}});
  });
  write_descriptor_for(runtime.ws_url());

  const json poll = {{"type", "browser.native.poll"}, {"z", 1}, {"a", 2}};
  const std::string input =
      frame(json{{"id", 1}, {"method", "runtime.request"}, {"params", {{"message", poll}}}}) +
      frame(json{{"id", 2},
                 {"method", "runtime.request"},
                 {"params",
                  {{"message",
                    {{"type", "browser.native.complete"},
                     {"requestId", "mine"},
                     {"payload", {{"ok", false}}}}}}}}) +
      frame(json{
          {"id", 3},
          {"method", "runtime.request"},
          {"params",
           {{"message", {{"type", "browser.native.complete"}, {"payload", {{"ok", "yes"}}}}}}}}) +
      frame(json{{"id", 4},
                 {"method", "runtime.request"},
                 {"params", {{"message", {{"type", "with.command"}}}}}}) +
      frame(json{{"id", 5}, {"method", "runtime.request"}}) +
      frame(json{
          {"id", 6}, {"method", "runtime.request"}, {"params", {{"message", {{"requestId", 5}}}}}});
  const auto r = run(input);
  EXPECT_EQ(r.console, kCleanRun);
  ASSERT_EQ(r.responses.size(), 6u);

  // The payload went out unchanged but for the generated id, and came back as the result.
  const auto requests = runtime.requests();
  // Four of the six reached the runtime. The indexes into `requests` match those of the responses
  // only because the two refused ones come last.
  ASSERT_EQ(requests.size(), 4u);
  // The number in the id cannot be known beforehand, so the id is taken from the recorded request
  // and checked for its form. It contains the pid of the host process, not that of this test.
  const std::string generated = requests[0]["requestId"];
  EXPECT_TRUE(
      std::regex_match(generated, std::regex("native-host-" + std::to_string(r.pid) + "-[0-9]+")))
      << generated;
  auto expected_poll = poll;
  expected_poll["requestId"] = generated;
  EXPECT_EQ(requests[0], expected_poll);
  EXPECT_EQ(r.responses[0], (json{{"id", 1},
                                  {"method", "runtime.request"},
                                  {"result",
                                   {{"payload", {{"echo", expected_poll}}},
                                    {"requestId", generated},
                                    {"type", "runtime.reply"}}},
                                  {"type", "response"}}));
  // An id supplied by the caller is used as it is.
  EXPECT_EQ(requests[1]["requestId"], "mine");
  EXPECT_EQ(r.responses[1]["result"]["requestId"], "mine");
  EXPECT_EQ(r.responses[3]["result"]["payload"]["command"]["name"], "open");

  const json invalid_payload = {{"code", "runtime_request_invalid"},
                                {"message", "Runtime request payload must be a JSON object."}};
  EXPECT_EQ(r.responses[4]["type"], "error");
  EXPECT_EQ(r.responses[4]["error"], invalid_payload);
  EXPECT_EQ(r.responses[5]["error"]["message"],
            "Runtime requestId must be a non-empty string when provided.");

  // The poll leaves no record at all. A "browser.native.complete" request adds a summary, in which
  // an "ok" that is not a boolean reads "unknown". A reply is recorded only for "with.command".
  // Refused requests are logged too, with "unknown" for the type they lack.
  EXPECT_EQ(log_records(), (std::vector<std::string>{
                               "method=runtime.request detail=browser.native.complete",
                               "method=runtime.request.summary detail=ok=false",
                               "method=runtime.request detail=browser.native.complete",
                               "method=runtime.request.summary detail=ok=unknown",
                               "method=runtime.request detail=with.command",
                               "method=runtime.response detail=runtime.reply",
                               "method=runtime.request detail=unknown",
                               "method=runtime.request detail=unknown",
                           }));

  // Without a descriptor the descriptor's error is the answer, whatever the payload.
  fs::remove(descriptor_path());
  // This is the same message as number 5 above, which was refused for its payload. The different
  // error shows that the descriptor is looked up before the payload is checked.
  const auto missing = run(frame(json{{"id", 7}, {"method", "runtime.request"}}));
  ASSERT_EQ(missing.responses.size(), 1u);
  EXPECT_EQ(missing.responses[0]["error"],
            (json{{"code", "runtime_descriptor_missing"},
                  {"message", "Runtime connection descriptor was not found."}}));
}

// The runtime accepts the connection and the request but never answers. Both kinds of message then
// have to report a failed read instead of waiting on.
TEST_F(Host, ASilentRuntimeEndsTheExchangeAfterTheReadTimeOut) {
  RuntimeStub silent([](RuntimeSession&, const json&) {});
  write_descriptor_for(silent.ws_url());
  auto e = env();
  // Shortens the wait to 200 ms so that the test stays quick. Only the test build knows this
  // variable, hence the other binary below.
  e["PELLISOR_TEST_IO_TIMEOUT_MS"] = "200";
  const auto r = testing::run_host_binary(
      PELLISOR_TEST_HOST_BINARY, e,
      frame(json{
          {"id", 1}, {"method", "runtime.request"}, {"params", {{"message", {{"type", "t"}}}}}}) +
          frame(json{{"id", 2}, {"method", "host.status"}}));
  EXPECT_EQ(r.console, kCleanRun);
  // Each message waits out the time-out in an exchange of its own, and the first failure does not
  // keep the second from being served.
  ASSERT_EQ(r.responses.size(), 2u);
  EXPECT_EQ(r.responses[0]["error"]["code"], "runtime_response_read_failed");
  EXPECT_EQ(r.responses[1]["result"]["runtime"], "unreachable");
  EXPECT_EQ(r.responses[1]["result"]["error"]["code"], "runtime_response_read_failed");
}

TEST(ShippedHost, HasNoTimeOutHookOfTheTestHost) {
  // The variable's name is in the test host's code and must not be in the shipped binary.
  auto holds = [](const char* binary) {
    // The file is read whole, and the search works by length, so zero bytes in the binary do not
    // cut it short. A missing file makes `file_size` throw, which fails the test.
    std::string bytes(fs::file_size(binary), '\0');
    std::ifstream(binary, std::ios::binary)
        .read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_FALSE(bytes.empty()) << binary;
    return bytes.find("PELLISOR_TEST_IO_TIMEOUT_MS") != std::string::npos;
  };
  // This has to hold for the next check to mean anything: it shows that the search finds the name
  // where it is present.
  EXPECT_TRUE(holds(PELLISOR_TEST_HOST_BINARY));
  EXPECT_FALSE(holds(PELLISOR_BINARY));
}

TEST_F(Host, AReplyTooLargeToForwardEndsTheRun) {
  RuntimeStub runtime([](RuntimeSession& s, const json& req) {
    // The blob alone is 1'048'576 characters long, so its quotes already take the answer over the
    // limit for the browser. The exchange with the runtime itself succeeds.
    s.text(json{{"requestId", req["requestId"]}, {"blob", std::string(1'048'576, 'b')}});
  });
  write_descriptor_for(runtime.ws_url());
  const auto r = run(
      frame(json{
          {"id", 1}, {"method", "runtime.request"}, {"params", {{"message", json::object()}}}}) +
      frame(json{{"id", 2}, {"method", "host.log"}}));
  EXPECT_EQ(r.console, fatal("Native response exceeds the maximum supported size."));
  EXPECT_NE(r.exit_code, 0);
  // Nothing is delivered for the first message, and the second is not served although it was
  // already sent.
  EXPECT_TRUE(r.responses.empty());
  EXPECT_TRUE(r.stray.empty());
}

// Sends each message only after the previous answer has arrived. An answer held back until more
// input came would leave both sides waiting, which the other tests cannot show because they supply
// all their input at once.
TEST_F(Host, ServesABrowserThatWaitsForEachAnswer) {
  RuntimeStub runtime;
  testing::HostProcess host(PELLISOR_BINARY, env());
  EXPECT_EQ(host.call(json{{"id", 1}, {"method", "hello"}})["result"]["runtime"], "not_running");
  // A runtime that starts between two messages is found by the next one.
  write_descriptor_for(runtime.ws_url());
  // The same host process now answers differently, so the descriptor is read again for each
  // message and not kept from the start.
  EXPECT_EQ(host.call(json{{"id", 2}, {"method", "hello"}})["result"]["runtime"], "connected");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace quarvel::pellisor
