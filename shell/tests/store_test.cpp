// The key-value store plugin through the shell's dispatch, on real files in a private data
// folder.

#include "shell/plugins/store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/strict_json.h"
#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "shell/tests/store_fixture.h"
#include "shell/tests/wine.h"

namespace quarvel::shell::store {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::read_store_file;
using testing::StoreTest;

TEST_F(StoreTest, EntriesCanBeSetReadListedAndRemoved) {
  const Json rid = ok("load", {{"path", "auth.json"}});
  ASSERT_TRUE(rid.is_number_unsigned());
  // The path is normalised before the lookup, so another spelling of the same file yields the same
  // resource id.
  EXPECT_EQ(ok("load", {{"path", "./auth.json"}}), rid) << "one store per file";
  EXPECT_EQ(ok("get_store", {{"path", "auth.json"}}), rid);
  // Asking for a store does not open one: a path that was never loaded answers null.
  EXPECT_EQ(ok("get_store", {{"path", "other.json"}}), Json(nullptr));

  EXPECT_EQ(ok("set", {{"rid", rid}, {"key", "token"}, {"value", "t"}}), Json(nullptr));
  ok("set", {{"rid", rid}, {"key", "profile"}, {"value", {{"b", 1}, {"a", nullptr}}}});
  // Null is a value like any other and does not remove the key. That is why `get` answers a pair,
  // value and found: [null, true] for this key, [null, false] for one that is missing.
  ok("set", {{"rid", rid}, {"key", "gone"}, {"value", nullptr}});
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "token"}}), Json::array({"t", true}));
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "gone"}}), Json::array({nullptr, true}));
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "missing"}}), Json::array({nullptr, false}));
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "gone"}}), Json(true));
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "gone"}}), Json(true));
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "gone"}}), Json(false));
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "gone"}}), Json(false));

  // Keys come back in the order they were set; sorted, `profile` would stand before `token`.
  EXPECT_EQ(ok("keys", {{"rid", rid}}), Json::array({"token", "profile"}));
  EXPECT_EQ(ok("values", {{"rid", rid}}), Json::array({"t", {{"b", 1}, {"a", nullptr}}}));
  EXPECT_EQ(ok("entries", {{"rid", rid}}),
            Json::array({Json::array({"token", "t"}),
                         Json::array({"profile", {{"b", 1}, {"a", nullptr}}})}));
  EXPECT_EQ(ok("length", {{"rid", rid}}), Json(2));
  ok("clear", {{"rid", rid}});
  EXPECT_EQ(ok("length", {{"rid", rid}}), Json(0));
}

TEST_F(StoreTest, SavedValuesSurviveARestartAndReloadReadsTheFile) {
  Json rid = ok("load", {{"path", "auth.json"}, {"options", {{"autoSave", false}}}});
  ok("set", {{"rid", rid}, {"key", "token"}, {"value", "t-1"}});
  EXPECT_FALSE(fs::exists(folder() / "auth.json")) << "no automatic save was asked for";
  EXPECT_EQ(ok("save", {{"rid", rid}}), Json(nullptr));
  EXPECT_EQ(common::read_json(read_store_file(folder() / "auth.json")).value(),
            nlohmann::json({{"token", "t-1"}}));

  // Unsaved changes are written when the application goes.
  ok("set", {{"rid", rid}, {"key", "profile"}, {"value", {{"n", 1}}}});
  // The old application is torn down before the new one is built, and its going writes `profile`.
  // The resource id belonged to the old application, so the store has to be loaded again for a new
  // one.
  start();
  rid = ok("load", {{"path", "auth.json"}});
  EXPECT_EQ(ok("entries", {{"rid", rid}}),
            Json::array({Json::array({"token", "t-1"}), Json::array({"profile", {{"n", 1}}})}));

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // reload. Reloading replaces the entries instead of merging them: `profile`, which the file
  // lacks, is gone afterwards.
  std::ofstream(folder() / "auth.json") << R"({"token":"from-disk"})";
  EXPECT_EQ(ok("reload", {{"rid", rid}}), Json(nullptr));
  EXPECT_EQ(ok("keys", {{"rid", rid}}), Json::array({"token"}));
  std::ofstream(folder() / "auth.json") << "[1,";
  EXPECT_NE(fails("reload", {{"rid", rid}}).find("auth.json"), std::string::npos);
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "token"}}), Json::array({"from-disk", true}))
      << "a failed reload keeps the entries";
}

TEST_F(StoreTest, ChangesAreSavedShortlyAfterwardsByDefault) {
  // Nothing here creates `sub`, so the save has to make the folder as well.
  const Json rid = ok("load", {{"path", "sub/settings.json"}, {"options", {{"autoSave", 20}}}});
  ok("set", {{"rid", rid}, {"key", "k"}, {"value", 1}});
  const auto file = folder() / "sub/settings.json";
  const auto end = std::chrono::steady_clock::now() + 5s;
  // This thread only sleeps and never pumps the application's loop, so the save must get done
  // without it. The file is read as soon as its name exists, which works only because a save puts
  // it in place complete.
  while (!fs::exists(file) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(common::read_json(read_store_file(file)).value(), nlohmann::json({{"k", 1}}));
}

TEST_F(StoreTest, DefaultsFillANewStoreAndReset) {
  // The order matters here too: the new store lists `theme` before `n`, as written.
  const Json defaults = {{"theme", "dark"}, {"n", 1}};
  const Json rid = ok("load", {{"path", "prefs.json"}, {"options", {{"defaults", defaults}}}});
  EXPECT_EQ(ok("keys", {{"rid", rid}}), Json::array({"theme", "n"}));
  ok("set", {{"rid", rid}, {"key", "theme"}, {"value", "light"}});
  ok("set", {{"rid", rid}, {"key", "x"}, {"value", 2}});
  // Reset goes back to exactly the defaults: the changed `theme` is `dark` again and `x`, which
  // has no default, is dropped.
  ok("reset", {{"rid", rid}});
  EXPECT_EQ(ok("entries", {{"rid", rid}}),
            Json::array({Json::array({"theme", "dark"}), Json::array({"n", 1})}));
}

TEST_F(StoreTest, BadPathsFilesAndArgumentsAreRefusedWithoutLoss) {
  // A way up, a way up hidden behind a folder (`a/..` cancels out, the second `..` leaves), an
  // absolute path, no name at all, and a folder instead of a file.
  for (const char* path : {"../escape.json", "a/../../escape.json", "/etc/passwd", "", "dir/"})
    EXPECT_FALSE(call("load", {{"path", path}})) << path;
  EXPECT_FALSE(fs::exists(folder().parent_path() / "escape.json"));

  // No store has been saved yet, so the folder may not exist, and an output stream does not create
  // folders.
  fs::create_directories(folder());
  // Cut off, an array, a string, and an object with text after it. The middle two are valid JSON,
  // but a store's file must hold an object.
  for (const char* content : {"{\"token\":", "[1,2]", "\"text\"", "{\"a\":1} x"}) {
    std::ofstream(folder() / "bad.json") << content;
    const std::string error = fails("load", {{"path", "bad.json"}});
    EXPECT_NE(error.find("bad.json"), std::string::npos) << error;
    EXPECT_EQ(ok("get_store", {{"path", "bad.json"}}), Json(nullptr)) << "nothing is cached";
    EXPECT_EQ(read_store_file(folder() / "bad.json"), content) << "the file is left alone";
  }

  EXPECT_EQ(fails("get", {{"rid", 999}, {"key", "k"}}), "no store is open with resource id 999");
  const Json rid = ok("load", {{"path", "auth.json"}});
  EXPECT_EQ(fails("set", {{"rid", rid}, {"value", 1}}),
            "invalid args `key` for command `set`: command set missing required key key");
  EXPECT_EQ(fails("set", {{"rid", rid}, {"key", "k"}}),
            "invalid args `value` for command `set`: command set missing required key value");
  // Arguments are not converted: a numeric string is not taken for a resource id.
  EXPECT_EQ(fails("has", {{"rid", "1"}, {"key", "k"}}),
            "invalid args `rid` for command `has`: invalid type: string \"1\", expected u32");
  EXPECT_FALSE(call("load", {{"path", "x.json"}, {"options", {{"autoSave", "soon"}}}}));
  EXPECT_EQ(call("close", {{"rid", rid}}),
            InvokeResult(std::unexpected(Json("Command close not found"))));
}

// A file too large for the store's reader is refused at once, with the reason, and nothing is
// cached. (Pipes and devices in a store's place: store_posix_test.cpp.)
TEST_F(StoreTest, AnOversizedFileIsRefusedWithoutReadingIt) {
  fs::create_directories(folder());
  {
    std::ofstream(folder() / "huge.json") << "{}";
    // One byte past the limit, the smallest size that must be refused.
    fs::resize_file(folder() / "huge.json", kMaxStoreFileBytes + 1);  // sparse: nothing written
  }
  const std::string error = fails("load", {{"path", "huge.json"}});
  EXPECT_EQ(error, "failed to read " + (folder() / "huge.json").string() + ": larger than " +
                       std::to_string(kMaxStoreFileBytes) + " bytes");
  EXPECT_EQ(ok("get_store", {{"path", "huge.json"}}), Json(nullptr));
}

// Whatever set takes loads again after a restart: a value nested so deeply that its file would
// be refused on the next start is refused at set, and the entries already there stay reachable.
TEST_F(StoreTest, AValueItsFileCouldNotBeReadWithIsRefusedAtSet) {
  // Wraps `v` in `depth` arrays: `nested(2)` below gives [[1]].
  const auto nested_around = [](Json v, std::size_t depth) {
    for (std::size_t i = 0; i < depth; ++i) v = Json::array({std::move(v)});
    return v;
  };
  const auto nested = [&](std::size_t depth) { return nested_around(1, depth); };
  auto store = StoreCollection::of(t_.handle()).open("auth.json");
  ASSERT_TRUE(store) << store.error();
  ASSERT_TRUE((*store)->set("token", "secret"));
  // The file's own object is one level; the deepest value fills the rest.
  ASSERT_TRUE((*store)->set("deepest", nested(common::kMaxJsonDepth - 1)));
  // The limit is 128 levels: 127 arrays and the file's object just fit, while 128 arrays make 129.
  // The second depth is far beyond it.
  for (const std::size_t depth : {common::kMaxJsonDepth, std::size_t{10'000}}) {
    auto refused = (*store)->set("deep", nested(depth));
    ASSERT_FALSE(refused) << depth;
    EXPECT_EQ(refused.error(),
              "the value of `deep` cannot be stored: its file could not be read again (nesting "
              "deeper than 128 levels)");
  }
  EXPECT_FALSE((*store)->has("deep"));
  // Nor one that would make its file larger than its reader takes; the value it would have
  // replaced stays.
  ASSERT_TRUE((*store)->set("big", "small"));
  // The text alone is as long as the largest file allowed, so its quotes, key and braces push it
  // over.
  auto too_big = (*store)->set("big", std::string(kMaxStoreFileBytes, 'x'));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(),
            "the value of `big` cannot be stored: its file could not be read again (larger than " +
                std::to_string(kMaxStoreFileBytes) + " bytes)");
  EXPECT_EQ((*store)->get("big"), Json("small"));
  // A long list deep inside a value: indented, each of its lines would start with some 250
  // spaces, a file a hundred times its content. It is written without the indentation.
  Json long_list = Json::array();
  for (int i = 0; i < 4000; ++i) long_list.push_back(0);
  ASSERT_TRUE((*store)->set("wide", nested_around(std::move(long_list), 120)));
  ASSERT_TRUE((*store)->save());
  // Written compactly, 4000 zeros with their commas take about 8,000 bytes and the brackets of
  // both nested values some 500 more, well below the bound. Indentation would add about a million.
  EXPECT_LT(fs::file_size(folder() / "auth.json"), 16'000u);
  // Lets go of the test's own pointer to the store before the restart; this is the pointer's
  // `reset`, not the store's, so the entries stay as saved.
  store->reset();

  start();
  const Json rid = ok("load", {{"path", "auth.json"}});
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "token"}}), Json::array({"secret", true}));
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "deepest"}}),
            Json::array({nested(common::kMaxJsonDepth - 1), true}));
  // `at(0)` is the value in the answered pair, and its size is that of the outermost wrapper,
  // which holds one array, not the 4000 zeros.
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "wide"}}).at(0).size(), 1u);
}

// A separate program saves the store through the dispatch as fast as it can; killing it at
// any moment leaves the old file or the new one.
TEST_F(StoreTest, AKilledWriterNeverLeavesACorruptFile) {
  if (shell::testing::under_wine())
    GTEST_SKIP() << "the writer is killed with taskkill /T, which Wine 8 refuses";
  const auto file = folder() / "auth.json";
  // `auth.json` is kept between rounds, so each later writer starts on the file the previous kill
  // left behind.
  for (int round = 0; round < 5; ++round) {
    const auto ready = data_.path() / "writer.ready";
    // Removed first, or the wait below would take the previous round's mark for this writer's.
    fs::remove(ready);
    platform::ProcessSpec spec;
    spec.program = platform::path_from_utf8(QUARVEL_STORE_WRITER_HELPER);
    // With the same data folder and identifier the writer arrives at the same store file as this
    // test.
    spec.args = {platform::utf8_from_path(data_.path()), t_.context->config().identifier};
    spec.environment = platform::environment_snapshot();
    spec.pipe_output = false;
    auto writer = platform::ChildProcess::spawn(spec);
    ASSERT_TRUE(writer) << writer.error().message();
    // Once it has saved, let it go on for a varying while, then kill it wherever it is.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    // 2, 11, 20, 29 and 38 ms, so that the kills land at different points of a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + 9 * round));
    // The outer result says whether asking worked, the inner one is empty while the writer runs. A
    // writer that had already ended would make the round prove nothing.
    auto running = writer->try_wait();
    ASSERT_TRUE(running && !*running)
        << "the writer ended by itself: " << (running && *running ? (*running)->to_string() : "");
    const auto pid = writer->id();
    ASSERT_TRUE(pid);
    auto killed = platform::terminate_process_tree(*pid, true);
    ASSERT_TRUE(killed) << killed.error().message();
    ASSERT_TRUE(killed->status.success()) << "the kill failed: " << killed->status.to_string();
    // The file is read only once the writer is really gone; until then it could still be changing.
    // An unsuccessful status confirms that the kill ended it.
    auto status = writer->wait();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_FALSE(status->success()) << status->to_string();
    auto parsed = common::read_json(read_store_file(file));
    ASSERT_TRUE(parsed) << "round " << round << ": " << parsed.error();
    ASSERT_TRUE(parsed->contains("token"));
    // The padding must have its full 256 KiB: besides parsing, the file has to hold a whole value.
    EXPECT_EQ((*parsed)["profile"]["padding"].get<std::string>().size(), 256u * 1024);
  }
}

}  // namespace
}  // namespace quarvel::shell::store
