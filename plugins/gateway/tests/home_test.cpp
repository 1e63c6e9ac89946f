// The home preparation and the workspace override on real folders.

#include "plugins/gateway/src/home.h"

#include <gtest/gtest.h>

#include <chrono>

#include "plugins/gateway/src/workspace.h"
#include "plugins/gateway/tests/home_fixture.h"

namespace quarvel::gateway::testing {
namespace {

// Runs the home preparation, the Pellisor deployment and the workspace override on real folders
// under root_: resources() is the shipped side, home() the user's side, and the data folder holds
// the stored override and the Pellisor record. The tests lay out files, call the function and then
// compare the files on disk, the returned value and the log lines in capture_. Several call the
// same function again on the state the previous call left, so the order of steps within a test
// matters.
TEST_F(HomeTest, MirrorsTheShippedConfigurationAndKeepsTheUsersOwnFiles) {
  write_file(resources() / "config" / "agent.toml", "shipped = 1\n");
  write_file(resources() / "config" / "skills" / "notes.md", "same size A");
  write_file(resources() / "config" / "skills" / ".keep", "");
  write_file(resources() / "config" / ".DS_Store", "x");
  write_file(resources() / "agent" / exe("pellisor"), "pellisor v1");
  ASSERT_TRUE(prepare_home(folders()).has_value());
  for (const char* dir : {"bin", "skills", "workspace"})
    EXPECT_TRUE(fs::is_directory(home() / dir));
  EXPECT_EQ(read_file(home() / "agent.toml"), "shipped = 1\n");
  EXPECT_FALSE(fs::exists(home() / "skills" / ".keep"));
  EXPECT_FALSE(fs::exists(home() / ".DS_Store"));
  EXPECT_EQ(read_file(home() / "bin" / exe("pellisor")), "pellisor v1");
  // The two are agent.toml and skills/notes.md; the skipped .keep and .DS_Store do not count, and
  // neither does the Pellisor binary.
  EXPECT_TRUE(capture_->has(kPathsTarget, "copied_files=2"));

  // The user edits a shipped file (one byte, same size) and adds one of their own.
  write_file(home() / "skills" / "notes.md", "same size B");
  write_file(home() / "mine.txt", "mine");
  capture_->clear();
  ASSERT_TRUE(prepare_home(folders()).has_value());
  // Both texts are 11 bytes long, so a comparison of sizes alone would leave the user's edit in
  // place.
  EXPECT_EQ(read_file(home() / "skills" / "notes.md"), "same size A");
  EXPECT_EQ(read_file(home() / "mine.txt"), "mine");
  // Just notes.md is copied again: agent.toml still matches, and mine.txt has no shipped
  // counterpart, so it is neither overwritten nor removed.
  EXPECT_TRUE(capture_->has(kPathsTarget, "copied_files=1"));
  // This line is logged on the second pass too, although neither binary changed after the first.
  EXPECT_TRUE(capture_->has(kPathsTarget, "Deployed Pellisor binary: source_exists=true"));
}

TEST_F(HomeTest, RemovesRetiredPresetFilesOnly) {
  write_file(home() / "agents" / "avatar-agent" / "qa-engineer.toml", "old");
  write_file(home() / "agents" / "sub-agent" / "planner-subagent.toml", "old");
  // A folder named like a preset file, beside a retired one: it must survive and stay out of the
  // count of 2.
  fs::create_directories(home() / "agents" / "avatar-agent" / "writer-editor.toml");
  write_file(home() / "agents" / "avatar-agent" / "kept.toml", "mine");
  auto removed = remove_retired_presets(home());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(home() / "agents" / "avatar-agent" / "qa-engineer.toml"));
  EXPECT_TRUE(fs::is_directory(home() / "agents" / "avatar-agent" / "writer-editor.toml"));
  EXPECT_TRUE(fs::exists(home() / "agents" / "avatar-agent" / "kept.toml"));
  capture_->clear();
  // A second run finds nothing left, which is a success with 0 and without a log line.
  EXPECT_EQ(remove_retired_presets(home()), 0u);
  EXPECT_FALSE(capture_->has(kPathsTarget, "Removed retired"));
}

TEST_F(HomeTest, AFailedPellisorSwapRestoresTheOldOne) {
  const fs::path bin = home() / "bin";
  const fs::path deployed = bin / exe("pellisor");
  write_file(resources() / "agent" / exe("pellisor"), "pellisor v2");
  write_file(deployed, "pellisor v1");
  // The backup's place is taken by a folder that cannot be replaced (root ignores modes).
  write_file(bin / (exe("pellisor") + ".bak") / "blocker", "x");
  ASSERT_TRUE(prepare_home(folders()).has_value());  // the preparation goes on
  // A failed swap must leave the old binary usable under its own name, not a gap or a half-written
  // file.
  EXPECT_EQ(read_file(deployed), "pellisor v1");
  EXPECT_TRUE(capture_->has(kPathsTarget,
                            "Failed to deploy Pellisor; browser automation may be "
                            "unavailable: File error: "));
  EXPECT_TRUE(capture_->has(kPathsTarget, "Initialized the gateway home directory"));

  // With the obstacle gone the same deployment succeeds, and its backup and temporary names must
  // not stay behind in the folder.
  fs::remove_all(bin / (exe("pellisor") + ".bak"));
  ASSERT_TRUE(deploy_pellisor(folders(), bin).has_value());
  EXPECT_EQ(read_file(deployed), "pellisor v2");
  EXPECT_FALSE(fs::exists(bin / (exe("pellisor") + ".bak")));
  EXPECT_FALSE(fs::exists(bin / (exe("pellisor") + ".tmp")));
}

// Each of these puts a new file in the path's place, as an installer or a user's copy does.
void replace_file(const fs::path& path, std::string_view bytes) {
  write_file(path.string() + ".new", bytes);
  // The rename puts a different file under the name, even when the new bytes have the same length
  // as the old ones.
  fs::rename(path.string() + ".new", path);
}

TEST_F(HomeTest, PellisorIsReadAgainOnlyWhenEitherBinaryChangedSinceTheyWereFoundEqual) {
  const fs::path shipped = resources() / "agent" / exe("pellisor");
  const fs::path deployed = home() / "bin" / exe("pellisor");
  const fs::path record = root_ / "data" / kPellisorRecordName;
  // A clock well past every write below, so that each file counts as left alone.
  const auto later = std::chrono::system_clock::now() + std::chrono::minutes(1);
  // The pack passes on either a clock or nothing; with nothing, deploy_pellisor falls back on its
  // own default.
  auto deploy = [&](auto... now) {
    auto check = deploy_pellisor(folders(), home() / "bin", now...);
    EXPECT_TRUE(check.has_value());
    // The fallback just gives the lambda something to return after a failed call, which the
    // expectation above has already reported.
    return check.value_or(PellisorCheck::compared);
  };

  write_file(shipped, "pellisor v1");
  // Nothing is deployed yet, so the first call copies. The second finds both files as the record
  // describes them and need not read them again.
  EXPECT_EQ(deploy(later), PellisorCheck::copied);
  EXPECT_EQ(deploy(later), PellisorCheck::recorded);
  EXPECT_TRUE(capture_->has(kPathsTarget, "Deployed Pellisor binary: source_exists=true"));

  struct Change {
    const char* what;
    fs::path file;
    const char* bytes;
    PellisorCheck check;
    const char* deployed_after;
  };
  // The rows build on each other: the user's v0 is put back to v1, the shipped v2 then replaces
  // v1, and the last two rows start with both files already at v2. There the contents have to be
  // compared, but nothing needs copying.
  const Change changes[] = {
      {"the user's copy, same size", deployed, "pellisor v0", PellisorCheck::copied, "pellisor v1"},
      {"an update of the shipped one", shipped, "pellisor v2", PellisorCheck::copied,
       "pellisor v2"},
      {"a damaged record", record, "12 x", PellisorCheck::compared, "pellisor v2"},
      {"an equal copy put in place", deployed, "pellisor v2", PellisorCheck::compared,
       "pellisor v2"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    replace_file(c.file, c.bytes);
    EXPECT_EQ(deploy(later), c.check);
    EXPECT_EQ(read_file(deployed), c.deployed_after);
    // The call that noticed the change must also have renewed the record, so one with nothing
    // changed relies on it again.
    EXPECT_EQ(deploy(later), PellisorCheck::recorded);
  }

  // Just after a copy the files may still change within one tick of the system's clock, so no
  // record vouches for them yet: an edit in place right then is still found.
  replace_file(shipped, "pellisor v3");
  EXPECT_EQ(deploy(), PellisorCheck::copied);
  // The files are equal here, yet the answer is compared and not recorded: they were read again.
  EXPECT_EQ(deploy(), PellisorCheck::compared);
  // The text has the same length as v3, so the size does not give the edit away.
  write_file(deployed, "pellisor v4");
  EXPECT_EQ(deploy(), PellisorCheck::copied);
  EXPECT_EQ(read_file(deployed), "pellisor v3");
}

TEST_F(HomeTest, ApplyingAWorkspaceChecksFirstThenCopiesAndStores) {
  ASSERT_TRUE(prepare_home(folders()).has_value());
  const fs::path ws = home() / "workspace";
  write_file(ws / "a.txt", "A");
  write_file(ws / "sub" / "b.txt", "B");
  fs::create_directories(ws / "empty");

  struct Refusal {
    std::string directory;
    const char* code;
  };
  // The rows cover a blank path, a relative one, the current workspace despite its trailing slash,
  // a folder inside it, a folder above it, and a place in the home outside the workspace.
  const Refusal refusals[] = {
      {"   ", "WORKSPACE_PATH_INVALID"},
      {"relative/work", "WORKSPACE_PATH_INVALID"},
      {ws.string() + "/", "WORKSPACE_SAME_PATH"},
      {(ws / "deeper").string(), "WORKSPACE_PATH_NESTED"},
      {(root_ / "home").string(), "WORKSPACE_PATH_ANCESTOR"},
      {(home() / "other").string(), "WORKSPACE_PATH_INVALID"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.directory);
    auto applied = apply_workspace_directory(folders(), r.directory);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().to_string(), r.code);
  }
  // Refused before anything was created.
  EXPECT_FALSE(fs::exists(ws / "deeper"));
  EXPECT_FALSE(fs::exists(home() / "other"));

  const fs::path target = root_ / "moved";
  // The target already holds files: the one whose name also exists in the workspace is
  // overwritten, the other stays.
  write_file(target / "a.txt", "old");
  write_file(target / "theirs.txt", "kept");
  // The blanks around the path are trimmed before it is checked and stored, as the answer below
  // shows.
  auto applied = apply_workspace_directory(folders(), "  " + target.string() + " ");
  ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
  EXPECT_EQ(applied->workspace_dir, target.string());
  // The two are a.txt and sub/b.txt; the empty folder is created in the target but not counted.
  EXPECT_EQ(applied->copied_files, 2u);
  EXPECT_EQ(read_file(target / "a.txt"), "A");
  EXPECT_EQ(read_file(target / "theirs.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(target / "empty"));
  // The stored text is compared byte for byte, with its two-space indent and no final newline. The
  // path goes through dump() because JSON must escape the backslashes of a Windows path.
  EXPECT_EQ(read_file(root_ / "data" / "workspace.json"),
            "{\n  \"workspaceDir\": " + nlohmann::json(target.string()).dump() + "\n}");
  auto stored = read_workspace_override(folders());
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, target);

  // The home's own workspace is not a target while an override is set; clearing is the way back.
  auto back = apply_workspace_directory(folders(), ws.string());
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().to_string(), "WORKSPACE_PATH_INVALID");
  auto cleared = clear_workspace_override(folders());
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->workspace_dir, ws.string());
  // Clearing removes the file itself instead of storing an empty setting.
  EXPECT_FALSE(fs::exists(root_ / "data" / "workspace.json"));
  EXPECT_TRUE(fs::exists(target / "a.txt"));  // nothing is copied back or removed
}

TEST_F(HomeTest, AnUnreadableOverrideFileMeansNoOverride) {
  const fs::path file = root_ / "data" / "workspace.json";
  for (const char* text : {"{not json", R"({"workspaceDir":null})", R"({"workspaceDir":"  "})",
                           R"({"workspaceDir":5})"}) {
    SCOPED_TRACE(text);
    write_file(file, text);
    auto stored = read_workspace_override(folders());
    ASSERT_TRUE(stored.has_value());
    // There are two levels here: the outer value says that reading succeeded, the inner one
    // whether an override is set. Unusable text leaves the first true and the second empty.
    EXPECT_FALSE(stored->has_value());
  }
  // A file far larger than any setting is not read at all.
  write_file(file, "{}");
  fs::resize_file(file, std::uintmax_t{2} << 20);
  auto huge = read_workspace_override(folders());
  ASSERT_TRUE(huge.has_value());
  EXPECT_FALSE(huge->has_value());
  // Five unusable files have been read by now but give three such lines, so a file can also be
  // ignored without this message.
  EXPECT_EQ(
      capture_->matching(kWorkspaceTarget, "Ignoring invalid workspace override config").size(),
      3u);

  // One that cannot be read at all (here a folder of that name) stores nothing either.
  fs::remove(file);
  // A folder can be neither opened nor parsed as a file, which is logged with a message of its own
  // but still counts as no override.
  fs::create_directories(file);
  auto stored = read_workspace_override(folders());
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_FALSE(stored->has_value());
  EXPECT_TRUE(capture_->has(kWorkspaceTarget, "Ignoring unreadable workspace override config"));
}

TEST_F(HomeTest, ReadingTheOverrideCreatesNothing) {
  // Without the data folder, a read that prepared its place first would show itself by bringing
  // the folder back.
  fs::remove_all(root_ / "data");
  auto stored = read_workspace_override(folders());
  ASSERT_TRUE(stored.has_value()) << stored.error().to_string();
  EXPECT_FALSE(stored->has_value());
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

}  // namespace
}  // namespace quarvel::gateway::testing
