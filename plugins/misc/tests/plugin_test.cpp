// The misc plugin as the front end reaches it: "plugin:misc|<cmd>" with JSON arguments, through
// the shell's admission, the dispatcher and the runtime, on the headless backend.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/loopback_http.h"
#include "plugins/misc/src/commands.h"
#include "plugins/misc/src/events.h"
#include "plugins/misc/src/lib.h"
#include "plugins/misc/src/watch.h"
#include "plugins/misc/tests/app_info_support.h"
#include "plugins/misc/tests/files_test_support.h"
#include "plugins/misc/tests/plugin_fixture.h"
#include "shell/args.h"
#include "shell/backends/headless/headless.h"
#include "shell/context.h"
#include "shell/event_registry.h"
#include "shell/tests/fixture.h"

namespace quarvel::misc {
namespace {

using shell::InvokeResult;
using shell::Json;
using testing::TempTree;
namespace fs = std::filesystem;

// A failed command answers a JSON string, so comparing against this checks the kind of the error
// as well as its whole text.
InvokeResult error(const std::string& text) {
  return std::unexpected(Json(text));
}

// The two helpers take their arguments in opposite order: invalid_args_text wants the key first,
// missing_key_text the command. Both are strings, so a swap would compile.
std::string missing_key(const std::string& command, const std::string& key) {
  return shell::args::invalid_args_text(key, command, shell::args::missing_key_text(command, key));
}

TEST_F(MiscPluginTest, SetUpManagesEmptyStatesAndRecordsTheEventUnderThePluginName) {
  auto watches = handle().try_state<WatchState>();
  auto sleep = handle().try_state<PowerSleepState>();
  // Stops here when either state is absent, because the next lines dereference both.
  ASSERT_TRUE(watches && sleep);
  EXPECT_TRUE(watches->watches.empty());
  EXPECT_FALSE(sleep->held.has_value());
  EXPECT_EQ(shell::EventRegistry::of(handle()).wire_name("misc", "watched-path-changed"),
            "plugin:misc:watched-path-changed");

  std::vector<std::string> bare;
  std::vector<Json> full;
  // Two listeners tell the names apart: one on the bare event name, which has to stay silent, and
  // one on the full wire name, which has to receive the payload once.
  handle().listen("watched-path-changed", [&](const shell::Event& e) { bare.push_back(e.name); });
  handle().listen("plugin:misc:watched-path-changed",
                  [&](const shell::Event& e) { full.push_back(e.payload); });
  ASSERT_TRUE(emit_watched_path_changed(handle(), {"/w", {"/w/a", "/w/b"}}).has_value());
  // The listeners are checked only after the driver has been pumped, so that queued events have
  // been delivered. Without this an empty list for the bare name would prove nothing.
  t_.driver->pump();
  EXPECT_TRUE(bare.empty());
  ASSERT_EQ(full.size(), 1u);
  // Comparing the dumped text pins the order of the keys too: watched_path comes before
  // changed_paths, which is not alphabetical.
  EXPECT_EQ(full[0].dump(), R"({"watched_path":"/w","changed_paths":["/w/a","/w/b"]})");
  auto received = t_.driver->received("main");
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back().name, "plugin:misc:watched-path-changed");
}

// Every built command with valid arguments, in an order where later steps use earlier results.
TEST_F(MiscPluginTest, EveryBuiltCommandAnswersItsShape) {
  TempTree t;
  t.write("in/a.txt", "alpha");
  t.write("in/sub/b.txt", "beta\n");
  // Built with the system's separators: the commands answer paths in that form.
  const std::string a = (t.root() / "in" / "a.txt").string();
  const std::string bad_utf8 = t.path("bad.txt");
  // Neither byte can occur in UTF-8, so this file exists but cannot be read as text. The batch
  // read below has to leave it out instead of failing.
  t.write("bad.txt", "\xFF\xFE");

  auto is_hex32 = [](const Json& v) {
    if (!v.is_string() || v.get<std::string>().size() != 32) return false;
    // isxdigit is undefined for negative values, hence the cast. isupper gets the plain char, but
    // it is reached only for characters that have already passed as hex digits, and those are
    // ASCII.
    for (char c : v.get<std::string>())
      if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(c)) return false;
    return true;
  };
  auto is_text = [](const Json& v) { return v.is_string() && !v.get<std::string>().empty(); };
  auto is = [](const Json& expected) {
    // The expected value is captured by copy because the returned check outlives the parameter it
    // was made from.
    return [expected](const Json& v) { return v == expected; };
  };

  // One call to make and a predicate for its answer. A predicate is needed because some answers,
  // such as the fingerprint or the home folder, depend on the machine.
  struct Step {
    std::string command;
    Json args;
    std::function<bool(const Json&)> check;
  };
  // The steps build on each other: "made/x/y" is created, listed and then removed, "copies" is
  // filled and then moved, and "z/in.zip" is written before it is extracted, so moving a row can
  // break later ones. The batch read gets four paths, of which one is missing, one is not UTF-8
  // and one is given twice; a single entry for a.txt is left. The file size is 5 for the five
  // bytes of "alpha".
  const std::vector<Step> steps = {
      {"get_fingerprint", Json::object(), is_hex32},
      {"get_cpu_arch", Json::object(), is_text},
      {"get_long_os_version", Json::object(), is_text},
      {"is_online", Json::object(), is(true)},
      {"md5_hash", {{"input", "abc"}}, is("900150983cd24fb0d6963f7d28e17f72")},
      {"get_home_dir", Json::object(), is_text},
      {"read_text_file", {{"path", a}}, is("alpha")},
      {"batch_read_text_files",
       {{"paths", {t.path("missing.txt"), a, bad_utf8, a}}},
       is(Json{{a, "alpha"}})},
      {"batch_read_text_files", {{"paths", Json::array()}}, is(Json::object())},
      {"write_text_file", {{"path", t.path("out/deep/w.txt")}, {"content", "w1"}}, is(nullptr)},
      {"append_text_file", {{"path", t.path("out/log.jsonl")}, {"content", "a\n"}}, is(nullptr)},
      {"append_text_file", {{"path", t.path("out/log.jsonl")}, {"content", "b\n"}}, is(nullptr)},
      {"write_base64_file", {{"path", t.path("out/bin")}, {"base64Content", "aGk="}}, is(nullptr)},
      {"path_exists", {{"path", a}}, is(true)},
      {"path_exists", {{"path", t.path("nothing")}}, is(false)},
      {"get_path_kind", {{"path", t.path("in")}}, is("directory")},
      {"get_path_kind", {{"path", t.path("nothing")}}, is("missing")},
      {"get_file_size", {{"path", a}}, is(5u)},
      {"ensure_dir", {{"path", t.path("made/x/y")}}, is(nullptr)},
      {"list_dir", {{"path", t.path("made/x")}}, is(Json::array({"y"}))},
      {"copy_file",
       {{"src", a}, {"destDir", t.path("copies")}},
       is((t.root() / "copies" / "a.txt").string())},
      {"move_path", {{"src", t.path("copies")}, {"dest", t.path("moved")}}, is(nullptr)},
      {"remove_path", {{"path", t.path("made")}}, is(nullptr)},
      {"zip_directory",
       {{"sourceDir", t.path("in")}, {"outputZipPath", t.path("z/in.zip")}},
       is(t.path("z/in.zip"))},
      {"extract_zip", {{"zipPath", t.path("z/in.zip")}, {"destDir", t.path("x")}}, is(t.path("x"))},
      {"create_recent_files_zip",
       {{"sourceDir", t.path("in")}, {"outputPath", t.path("z/recent.zip")}, {"lookbackDays", 7}},
       is(t.path("z/recent.zip"))},
      {"open_path", {{"path", t.path("opened")}, {"create", true}}, is(nullptr)},
      {"reveal_in_dir", {{"path", a}}, is(nullptr)},
  };
  for (const auto& step : steps) {
    auto answer = call(step.command, step.args);
    // The first failed command ends the test, since later steps need its result. A wrong answer is
    // only recorded, and the loop goes on.
    ASSERT_TRUE(answer.has_value()) << step.command << ": " << answer.error().dump();
    EXPECT_TRUE(step.check(*answer)) << step.command << " answered " << answer->dump();
  }

  // The answers alone do not show what reached the disk, so the effects are checked here. None of
  // the folders under "out" was made by the test; the write commands had to create them.
  EXPECT_EQ(t.read("out/deep/w.txt"), "w1");
  // Both lines are present, so the second append added to the file that the first one had created.
  EXPECT_EQ(t.read("out/log.jsonl"), "a\nb\n");
  // The Base64 text "aGk=" decodes to the two bytes "hi".
  EXPECT_EQ(t.read("out/bin"), "hi");
  EXPECT_EQ(t.read("moved/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(t.path("copies")));
  EXPECT_FALSE(fs::exists(t.path("made")));
  // Entries in the archive are relative to the zipped folder: in/sub/b.txt comes out as
  // x/sub/b.txt, without "in".
  EXPECT_EQ(t.read("x/sub/b.txt"), "beta\n");
  EXPECT_TRUE(fs::is_directory(t.path("opened")));
  // The opener saw two calls in all. open_path with create set first made the missing folder and
  // then opened it as a folder, not as a file.
  EXPECT_EQ(opener_->calls,
            (std::vector<std::string>{"folder " + t.path("opened"), "reveal " + a}));
  EXPECT_EQ(probes_.load(), 1);
}

TEST_F(MiscPluginTest, CommandFailuresAnswerTheBodysText) {
  TempTree t;
  // This byte starts a two-byte UTF-8 sequence whose second byte never comes, so the file is not
  // valid text.
  t.write("bad.txt", "\xC3");
  EXPECT_EQ(
      call("read_text_file", Json{{"path", t.path("bad.txt")}}),
      error("Failed to read file " + t.path("bad.txt") + ": stream did not contain valid UTF-8"));
  // Base64 comes in groups of four characters, and "aG" lacks the "==" that would fill its group.
  EXPECT_EQ(call("write_base64_file", Json{{"path", t.path("p/b.bin")}, {"base64Content", "aG"}}),
            error("Failed to decode Base64 content: Invalid padding"));
  // The parent folder is made before the content is decoded, so a call that fails on its content
  // still leaves the folder behind.
  EXPECT_TRUE(fs::is_directory(t.path("p")));
  EXPECT_EQ(call("copy_file", Json{{"src", t.path("none")}, {"destDir", t.path("d")}}),
            error("Source file does not exist: " + t.path("none")));
  // 64 is the character code of "@", and offset 0 is its place in the text.
  EXPECT_EQ(call("decrypt_string", Json{{"encrypted", "@@@@"}}),
            error("invalid format: Invalid symbol 64, offset 0."));
  // The end of this message is the system's own wording, so only the start is compared: rfind with
  // position 0 answers 0 exactly when the text begins with the given prefix. A null create counts
  // as absent, and the check that follows shows that no folder was made.
  EXPECT_EQ(call("open_path", Json{{"path", t.path("absent")}, {"create", nullptr}})
                .error()
                .get<std::string>()
                .rfind("Failed to open path " + t.path("absent") + ": ", 0),
            0u);
  EXPECT_FALSE(fs::exists(t.path("absent")));
  auto zip = call("extract_zip", Json{{"zipPath", t.path("none.zip")}, {"destDir", t.path("x")}});
  ASSERT_FALSE(zip.has_value());
  EXPECT_TRUE(zip.error().is_string());
}

TEST_F(MiscPluginTest, OptionalArgumentsMissingOrNullAreAbsentAndExtraKeysAreIgnored) {
  // The key "unused" belongs to no argument and has to be ignored. The plaintext has a letter
  // outside ASCII, so the round trip covers multi-byte text as well.
  auto sealed = call("encrypt_string", Json{{"plaintext", "héllo"}, {"unused", 1}});
  ASSERT_TRUE(sealed.has_value()) << sealed.error().dump();
  // The text was sealed with no secret and is opened with a null one. This works only if null and
  // absent lead to the same key.
  EXPECT_EQ(call("decrypt_string", Json{{"encrypted", *sealed}, {"secret", nullptr}}),
            InvokeResult(Json("héllo")));

  // A text sealed with a secret of its own cannot be opened when the secret is left out, since
  // that picks another key. Passing the same secret again gives "x" back.
  auto own = call("encrypt_string", Json{{"plaintext", "x"}, {"secret", ""}});
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(call("decrypt_string", Json{{"encrypted", *own}}),
            error("decryption failed: invalid key or corrupted data"));
  EXPECT_EQ(call("decrypt_string", Json{{"encrypted", *own}, {"secret", ""}}),
            InvokeResult(Json("x")));
}

// The descriptions name every argument; each command asks for the first one by its camelCase
// key, with the decoder's exact texts when it is missing or of the wrong type.
TEST_F(MiscPluginTest, FirstArgumentMissingOrMistypedGivesTheDecodersText) {
  // Maps the type named in a description to a value of the wrong type and the decoder's text for
  // it. A command whose first argument has a type not listed here fails the lookup below, so a new
  // type needs a row.
  const std::map<std::string, std::pair<Json, std::string>> wrong = {
      {"string", {Json(true), "invalid type: boolean `true`, expected a string"}},
      {"boolean", {Json("yes"), "invalid type: string \"yes\", expected a boolean"}},
      {"string[]", {Json("a"), "invalid type: string \"a\", expected a sequence"}},
      {"GaTrackEventRequest",
       {Json(5), "invalid type: integer `5`, expected struct GaTrackEventRequest"}},
  };
  int checked = 0;
  for (const auto& d : misc_typed_registry().commands) {
    if (d.arguments.empty()) continue;
    // Descriptions hold names in snake_case while the page sends camelCase, so source_dir is asked
    // for as sourceDir.
    const std::string key = shell::testing::camel_case(d.arguments[0].name);
    EXPECT_EQ(call(d.name), error(missing_key(d.name, key))) << d.name;
    auto it = wrong.find(d.arguments[0].type);
    // Stops before the iterator is used, which would be undefined at the end of the map.
    ASSERT_NE(it, wrong.end()) << d.name << " " << d.arguments[0].type;
    EXPECT_EQ(call(d.name, Json{{key, it->second.first}}),
              error(shell::args::invalid_args_text(key, d.name, it->second.second)))
        << d.name;
    ++checked;
  }
  // Without this the test would pass on a registry that is empty or has no command with arguments.
  EXPECT_GT(checked, 0);
}

TEST_F(MiscPluginTest, ArgumentsAreTakenInOrderAndTheFirstFailureStops) {
  // Two things are wrong here, the type of path and the missing content. Only the first is
  // reported, so decoding stops at path.
  EXPECT_EQ(call("write_text_file", Json{{"path", 1}}),
            error(shell::args::invalid_args_text("path", "write_text_file",
                                                 "invalid type: integer `1`, expected a string")));
  EXPECT_EQ(call("write_text_file", Json{{"path", "/x"}}),
            error(missing_key("write_text_file", "content")));
  // For a required argument null is a value of the wrong type, not a missing key, so the text
  // differs from the one for content above. Optional arguments treat null as absent.
  EXPECT_EQ(call("copy_file", Json{{"src", "/x"}, {"destDir", nullptr}}),
            error(shell::args::invalid_args_text("destDir", "copy_file",
                                                 "invalid type: null, expected a string")));
  // 4294967296 is 2 to the power of 32, one more than the largest u32. It is refused, not wrapped
  // round to 0.
  EXPECT_EQ(
      call("create_recent_files_zip",
           Json{{"sourceDir", "/s"}, {"outputPath", "/o"}, {"lookbackDays", 4294967296}}),
      error(shell::args::invalid_args_text("lookbackDays", "create_recent_files_zip",
                                           "invalid value: integer `4294967296`, expected u32")));
  EXPECT_EQ(call("open_path", Json{{"path", "/x"}, {"create", "yes"}}),
            error(shell::args::invalid_args_text(
                "create", "open_path", "invalid type: string \"yes\", expected a boolean")));
  // A payload of raw bytes has no keys to look in, so the first argument reports it with a text of
  // its own.
  EXPECT_EQ(
      call("read_text_file", shell::Payload::bytes({1, 2})),
      error(shell::args::invalid_args_text(
          "path", "read_text_file", shell::args::bytes_payload_text("read_text_file", "path"))));
}

// The argument errors of the download, GA4, watch and keep-awake commands stop them before
// their bodies run.
TEST_F(MiscPluginTest, UtilityCommandsRefuseBadArgumentsBeforeTheirBodies) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const auto bad = [](const std::string& key, const std::string& cmd, const std::string& cause) {
    return shell::args::invalid_args_text(key, cmd, cause);
  };
  // An event given as an array is read by position, so one element is reported as a wrong length
  // and not as a wrong type. In the first download row both headers and onProgress are wrong, and
  // headers is reported because it is decoded earlier. In the next one headers is null, which is
  // allowed, so decoding moves on to the missing onProgress. The debounce rows separate a number
  // of the wrong kind, 1.5, from an integer out of range, -5.
  const std::vector<Case> cases = {
      {"ga_track_event",
       {{"event", Json::array({"app_open"})}},
       bad("event", "ga_track_event",
           "invalid length 1, expected struct GaTrackEventRequest with 2 elements")},
      {"ga_track_event",
       {{"event", {{"name", "x"}, {"params", {{"k", nullptr}}}}}},
       bad("event", "ga_track_event",
           "data did not match any variant of untagged enum GaParamValue")},
      {"ga_track_event",
       {{"event", {{"params", Json::object()}}}},
       bad("event", "ga_track_event", "missing field `name`")},
      {"download_file",
       {{"url", "u"}, {"filePath", "/tmp/f"}, {"headers", {{"a", 1}}}, {"onProgress", 3}},
       bad("headers", "download_file", "invalid type: integer `1`, expected a string")},
      {"download_file",
       {{"url", "u"}, {"filePath", "/tmp/f"}, {"headers", nullptr}},
       missing_key("download_file", "onProgress")},
      {"download_file",
       {{"url", "u"}, {"filePath", "/tmp/f"}, {"onProgress", "ch-1"}},
       bad("onProgress", "download_file", "invalid type: string \"ch-1\", expected a channel")},
      {"watch_path_changes",
       {{"path", "/tmp"}, {"debounceMs", 1.5}},
       bad("debounceMs", "watch_path_changes", "invalid type: floating point `1.5`, expected u64")},
      {"watch_path_changes",
       {{"path", "/tmp"}, {"debounceMs", -5}},
       bad("debounceMs", "watch_path_changes", "invalid value: integer `-5`, expected u64")},
      {"unwatch_path_changes", Json::object(), missing_key("unwatch_path_changes", "path")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call(c.command, c.args), error(c.error)) << c.command << " " << c.args.dump();
  // The watch rows name an existing kind of path, so a body that ran in spite of the bad argument
  // could have left an entry here.
  EXPECT_TRUE(handle().state<WatchState>().watches.empty());
  EXPECT_FALSE(handle().state<PowerSleepState>().held.has_value());
}

TEST_F(MiscPluginTest, DownloadProgressReachesThePagesChannelInOrder) {
  common::testing::LoopbackHttpServer server(
      [](const common::testing::HttpRequest&, common::testing::LoopbackHttpServer::Connection& c) {
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
      });
  TempTree t;
  const std::string target = t.path("sub/file.bin");
  // A page passes a channel as an object with this key; the number is the id under which the
  // driver files the messages. The folder "sub" does not exist yet, so the command has to create
  // it.
  auto answer = call("download_file", Json{{"url", server.url("/file.bin")},
                                           {"filePath", target},
                                           {"onProgress", {{"__quarvelChannel", 77}}}});
  ASSERT_EQ(answer, InvokeResult(Json(target)))
      << (answer ? answer->dump() : answer.error().dump());
  // The messages are read only after pumping until three have arrived, because having the
  // command's answer does not mean that the page has them all.
  t_.driver->pump_until([&] { return t_.driver->channel_messages("main", 77).size() == 3; });
  // The first message goes out before any byte has been counted, 0 of 4. The others report 4 of 4,
  // which is a progress of 100.
  EXPECT_EQ(t_.driver->channel_messages("main", 77),
            (std::vector<Json>{Json{{"downloaded", 0}, {"total", 4}, {"progress", 0}},
                               Json{{"downloaded", 4}, {"total", 4}, {"progress", 100}},
                               Json{{"downloaded", 4}, {"total", 4}, {"progress", 100}}}));
  // The text form also pins the order of the keys and that the numbers are written as integers.
  EXPECT_EQ(t_.driver->channel_messages("main", 77).front().dump(),
            R"({"downloaded":0,"total":4,"progress":0})");
}

TEST_F(MiscPluginTest, WatchedChangesReachThePageUnderThePluginsEventName) {
  TempTree t;
  // The watch is started with an added slash and ended without it. Both forms have to lead to the
  // same entry, or the unwatch below would leave the watch in place.
  const std::string folder = t.path("");
  ASSERT_EQ(call("watch_path_changes", Json{{"path", folder + "/"}, {"debounceMs", 100}}),
            InvokeResult(Json(nullptr)));
  // The file is written only after the watch command has answered, since a change made earlier
  // need not be reported.
  t.write("new.txt", "x");
  // The change arrives later, from the file system and after the debounce time, so the test pumps
  // until the page has an event and does not look just once.
  ASSERT_TRUE(t_.driver->pump_until([&] { return !t_.driver->received("main").empty(); }));
  const auto events = t_.driver->received("main");
  EXPECT_EQ(events[0].name, "plugin:misc:watched-path-changed");
  EXPECT_EQ(events[0].payload.dump(), Json({{"watched_path", watch_key(folder)},
                                            {"changed_paths", Json::array({t.path("new.txt")})}})
                                          .dump());
  EXPECT_EQ(call("unwatch_path_changes", Json{{"path", folder}}), InvokeResult(Json(nullptr)));
  EXPECT_TRUE(handle().state<WatchState>().watches.empty());
}

TEST_F(MiscPluginTest, AnInvalidGaEventIsSkippedWithANullAnswer) {
  // Trimmed, the name is "1bad", which begins with a digit. The event is dropped before any
  // request is made, so this needs no network, and the page gets the same null as for a sent
  // event.
  EXPECT_EQ(
      call("ga_track_event", Json{{"event", {{"name", " 1bad "}, {"params", Json::object()}}}}),
      InvokeResult(Json(nullptr)));
}

TEST_F(MiscPluginTest, NamesOutsideTheTableAreNotHandled) {
  for (const std::string name : {"Read_text_file", "READ_TEXT_FILE", "read_text_file ",
                                 "play_sound_effect", "get_git_hash", ""}) {
    // The default context lets these names through, so the refusal comes from the plugin's own
    // table, which matches exactly: a capital letter or a trailing space is enough to miss. The
    // text gives the name without the "plugin:misc|" prefix.
    EXPECT_EQ(call(name, Json{{"path", "/x"}}), error("Command " + name + " not found"))
        << "'" << name << "'";
  }
}

TEST_F(MiscPluginTest, TablesRefuseThreeNamesThatThePluginStillHandles) {
  // First round, with the default context: the plugin answers all three, so the refusals further
  // down can only come from admission.
  for (const std::string name : {"get_cpu_arch", "get_long_os_version", "is_online"}) {
    auto answer = call(name);
    ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error().dump();
    EXPECT_TRUE(name == "is_online" ? answer->is_boolean() : answer->is_string()) << name;
  }

  auto context = std::make_shared<shell::StandInContext>();
  std::set<std::string, std::less<>> admitted;
  for (auto name : misc_command_names())
    if (name != "is_online" && name != "get_cpu_arch" && name != "get_long_os_version")
      admitted.insert("plugin:misc|" + std::string(name));
  // This name is admitted although the plugin has no such command. It makes the two refusals
  // distinguishable: admission passes it and the plugin then answers "not found".
  admitted.insert("plugin:misc|play_sound_effect");
  context->allow_only(admitted);
  // The context is given to the application when it is built, so the new list needs a new
  // application. The list is filled before that.
  build(context);
  // The first round called is_online and raised the count. After the reset, a zero below shows
  // that the refused call never reached the plugin.
  probes_ = 0;
  for (const std::string name : {"get_cpu_arch", "get_long_os_version", "is_online"})
    EXPECT_EQ(call(name), error("Command plugin:misc|" + name + " not allowed by ACL"));
  EXPECT_EQ(probes_.load(), 0);
  EXPECT_EQ(call("play_sound_effect"), error("Command play_sound_effect not found"));
  // Admission compares names exactly as well, so the misspelt name is stopped there and never gets
  // the "not found" text.
  EXPECT_EQ(call("Read_text_file", Json{{"path", "/x"}}),
            error("Command plugin:misc|Read_text_file not allowed by ACL"));
  EXPECT_EQ(call("md5_hash", Json{{"input", ""}}),
            InvokeResult(Json("d41d8cd98f00b204e9800998ecf8427e")));
}

TEST_F(MiscPluginTest, AppInfoRepeatsThePackageFactsOfTheContext) {
  auto config = shell::StandInContext::default_config();
  // The values are given by position: name, version, authors, description and crate name. The
  // checks below read each under its own key, so two swapped fields would show.
  config.package = {"Tessivar", "0.1.4", "The makers", "An assistant", "tessivar"};
  build(std::make_shared<shell::StandInContext>(config));
  auto info = call("get_app_info");
  ASSERT_TRUE(info.has_value()) << info.error().dump();
  EXPECT_EQ(testing::text_field_names(*info), testing::kAppInfoFields);
  EXPECT_EQ((*info)["name"], "Tessivar");
  EXPECT_EQ((*info)["version"], "0.1.4");
  EXPECT_EQ((*info)["authors"], "The makers");
  EXPECT_EQ((*info)["description"], "An assistant");
  EXPECT_EQ((*info)["crate_name"], "tessivar");
  EXPECT_EQ((*info)["env"], "prod");
  // The fingerprint has to be the same value that its own command answers, so the two commands
  // cannot drift apart.
  EXPECT_EQ((*info)["fingerprint"], *call("get_fingerprint"));
}

// A read that blocks (a pipe nobody writes yet) holds up neither the dispatcher nor another
// command; it answers once its data arrives.
TEST_F(MiscPluginTest, SlowWorkDoesNotHoldUpOtherCommands) {
  TempTree t;
  t.write("quick.txt", "quick");
  // A download whose server answers only when the test lets it: work that takes as long as
  // the test wants.
  std::promise<void> release;
  // A shared_future can be copied into the handler and waited on by more than one connection; a
  // plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  common::testing::LoopbackHttpServer server(
      [released](const common::testing::HttpRequest&,
                 common::testing::LoopbackHttpServer::Connection& c) {
        released.wait();
        c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate");
      });
  const std::string target = t.path("late.bin");
  auto slow = start("download_file", Json{{"url", server.url("/late.bin")},
                                          {"filePath", target},
                                          {"onProgress", {{"__quarvelChannel", 5}}}});
  // Waiting for zero milliseconds only asks for the state. The download has to be unfinished here
  // and again after the two quick commands, or their answers would not show that they overtook it.
  EXPECT_NE(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(call("read_text_file", Json{{"path", t.path("quick.txt")}}),
            InvokeResult(Json("quick")));
  EXPECT_EQ(call("md5_hash", Json{{"input", "a"}}),
            InvokeResult(Json("0cc175b9c0f1b6a831c399e269772661")));
  EXPECT_NE(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  // The checks since the start of the download are EXPECT and not ASSERT, so even after a failure
  // this line is reached and the server's handler does not stay blocked.
  release.set_value();
  ASSERT_EQ(slow.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(slow.get(), InvokeResult(Json(target)));
  EXPECT_EQ(t.read("late.bin"), "late");
}

// The keep-awake command is answered inside the handler, before the invocation returns; the
// others only start a task.
TEST_F(MiscPluginTest, KeepAwakeIsAnsweredOnTheDeliveringThread) {
  auto first = start("set_prevent_system_sleep", Json{{"enabled", true}});
  auto second = start("set_prevent_system_sleep", Json{{"enabled", "yes"}});
  // Nothing is pumped or waited for between start() and this check, so both answers must already
  // have been there when start() returned.
  ASSERT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  EXPECT_EQ(first.get(), InvokeResult(Json(nullptr)));
  // Both calls have been answered by now. The request is still held, so the second one failed on
  // its argument without touching what the first had acquired.
  EXPECT_TRUE(handle().state<PowerSleepState>().held.has_value());
  EXPECT_EQ(second.get(), error(shell::args::invalid_args_text(
                              "enabled", "set_prevent_system_sleep",
                              "invalid type: string \"yes\", expected a boolean")));
}

TEST_F(MiscPluginTest, ExitReleasesAHeldPowerRequestOnce) {
  int cleared = 0;
  auto& slot = handle().state<PowerSleepState>();
  // The request is put into the slot by hand, with a release function that counts its calls, so
  // the test depends on neither the command nor the fixture's power requests.
  slot.held = PowerRequest{42, [&] {
                             ++cleared;
                             return true;
                           }};
  release_power_request_on_exit(handle());
  EXPECT_EQ(cleared, 1);
  EXPECT_FALSE(slot.held.has_value());
  // The first call emptied the slot, so the second finds nothing to release. A request released
  // twice would raise the count to 2.
  release_power_request_on_exit(handle());
  EXPECT_EQ(cleared, 1);

  // An application without the plugin has no slot: nothing happens.
  shell::Builder bare;
  // This application is built without the fixture because the fixture adds the plugin. It shares
  // the process with the fixture's own application and leaves signal handling off.
  bare.backend(shell::headless::create()).handle_signals(false);
  auto other = bare.build(std::make_shared<shell::StandInContext>());
  ASSERT_TRUE(other.has_value());
  release_power_request_on_exit(other->handle());
}

TEST(MiscDescriptions, OnePerCommandInTableOrder) {
  const auto& registry = misc_typed_registry();
  const auto& descriptions = registry.commands;
  auto names = misc_command_names();
  // The loop below uses one index for both lists, so unequal lengths have to stop the test here.
  ASSERT_EQ(descriptions.size(), names.size());
  // The comparison in the loop works both ways: a listed command must have no documentation and an
  // unlisted one must have some. Documenting one of these means taking it out of the set.
  const std::set<std::string> undocumented = {
      "get_fingerprint", "get_cpu_arch",   "get_long_os_version",     "is_online",
      "get_app_info",    "ga_track_event", "set_prevent_system_sleep"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto& d = descriptions[i];
    EXPECT_EQ(d.name, names[i]);
    // set_prevent_system_sleep is the one command described as not async, in line with its being
    // answered inside the handler.
    EXPECT_EQ(d.is_async, d.name != "set_prevent_system_sleep") << d.name;
    EXPECT_EQ(d.error_type, "string");
    EXPECT_EQ(d.documentation.empty(), undocumented.contains(d.name)) << d.name;
    // A capital letter would mean that a name was written in the page's camelCase form.
    // Descriptions keep the snake_case one, from which the page's keys are derived.
    for (const auto& arg : d.arguments)
      EXPECT_EQ(arg.name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << d.name;
  }
  EXPECT_EQ(registry.plugin, "misc");
  // Stops unless there is exactly one event, since the next lines read element 0.
  ASSERT_EQ(registry.events.size(), 1u);
  EXPECT_EQ(registry.events[0].name, "watched-path-changed");
  EXPECT_EQ(registry.events[0].payload_type, "WatchedPathChanged");
}

}  // namespace
}  // namespace quarvel::misc
