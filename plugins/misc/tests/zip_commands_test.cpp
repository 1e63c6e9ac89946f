/*
 * Runs the ZIP commands on real folders: packing a tree, extracting an archive, and packing the
 * recently changed files of one folder. Most tests build a source tree or a hand-made archive in a
 * TempDir, call a command, and compare its answer, its exact error text and the files on disk,
 * using snapshot() for content and entry_names() for the order in an archive. Much of the
 * extraction part is about failure: the first error in archive order is reported, and what the
 * extraction created is removed again. The last test checks the log lines of the commands.
 */
#include "plugins/misc/src/zip_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "common/text.h"
#include "log/log.h"
#include "log/testing/captured_log.h"
#include "platform/path_text.h"
#include "plugins/misc/src/zip_archive.h"
#include "plugins/misc/tests/files_test_support.h"
#include "plugins/misc/tests/zip_test_support.h"

namespace quarvel::misc {
namespace {

using namespace test;
using testing::os_error;

// Whether a backslash is a character of a name here rather than a separator.
constexpr bool kBackslashInNames = fs::path::preferred_separator == '/';

// Every regular file below `root`, by relative path, with its content.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // Folders leave no trace in the map, so tests that care about an empty folder check for it
  // separately. The link test is needed because is_regular_file looks through a link to its
  // target. Generic paths use forward slashes, which lets one expected map serve every system.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    if (it->is_regular_file() && !it->is_symlink())
      out[fs::relative(it->path(), root).generic_string()] = read_file(it->path());
  return out;
}

std::vector<std::string> entry_names(const fs::path& zip) {
  auto reader = ZipReader::open(platform::File::open_read(zip.string()).value_or(platform::File{}));
  // An archive that cannot be read yields one name in angle brackets, so that a failed comparison
  // prints the reason instead of an empty list.
  if (!reader) return {"<" + reader.error() + ">"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < reader->entry_count(); ++i) out.push_back(reader->entry(i).name);
  return out;
}

void set_mtime(const fs::path& path, std::int64_t sec, long nsec) {
  // The system clock may tick more coarsely than a nanosecond, so the fraction is cast down to its
  // unit. The file clock can count from another epoch, hence the conversion before the time is
  // set.
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(sec)) +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        std::chrono::nanoseconds(nsec));
  std::error_code ec;
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(when), ec);
  ASSERT_FALSE(ec) << path << ": " << ec.message();
}

// A source tree with nested folders, binary, empty and hidden files, a file large enough to be
// streamed, links and an empty folder.
class ZipTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir.path() / "src";
    write_file(src / "a.txt", "first file\n");
    write_file(src / ".hidden", "hidden but packed");
    write_file(src / "empty.txt", "");
    write_file(src / "logs" / "b.log", std::string(20000, 'x') + "tail");
    write_file(src / "logs" / "deep" / "c.bin", random_bytes(70000, 11));
    // The length is 4 MiB and 100 bytes, so the content does not end on a round block size. The
    // random first part keeps its size when deflated and the rest shrinks.
    write_file(src / "big.bin",
               random_bytes(1 << 20, 12) + std::string((3 << 20) + 100, 'r'));  // streamed
    // On Windows the backslash makes a folder "b" instead, with the same entry name.
    write_file(src / "b\\c.txt", "backslash in a file name");
    // A narrow string given directly to a path would be read in the local code page on Windows.
    write_file(src / platform::path_from_utf8("caf\xC3\xA9.txt"), "utf-8 name");
    fs::create_directories(src / "void" / "deeper");
    write_file(dir.path() / "outside.txt", "linked from inside");
    fs::create_directories(dir.path() / "outside-dir");
    write_file(dir.path() / "outside-dir" / "secret.txt", "not to be packed");
    // The results are ignored on purpose. Links inside the source are not packed, so the expected
    // entries are the same on a system where they cannot be made.
    make_symlink(dir.path() / "outside.txt", src / "file-link");
    make_symlink(dir.path() / "outside-dir", src / "dir-link");
  }
  std::map<std::string, std::string> expected_content() {
    auto want = snapshot(src);
    // Entry names use slashes, so the file with a backslash in its name comes back as c.txt in a
    // folder b. Taking the node out of the map lets its key change without copying the content.
    // Where the system made a folder at once, there is no such key and nothing happens.
    if (auto named = want.extract("b\\c.txt")) {
      named.key() = "b/c.txt";
      want.insert(std::move(named));
    }
    return want;
  }
  TempDir dir;
  fs::path src;
};

TEST_F(ZipTreeTest, PacksTheTreeInWalkOrderAndExtractsItBack) {
  // Neither "out" nor "nested" exists yet; the command has to make the folders above its output.
  const std::string zip = dir / "out/nested/tree.zip";
  auto packed = zip_directory(src.string(), zip);
  ASSERT_TRUE(packed) << packed.error();
  EXPECT_EQ(*packed, zip);

  std::vector<ZipSource> walk;
  // A second walk over the unchanged tree gives the order to expect. The order in which a system
  // lists a folder is not specified, so it cannot be written down as a constant; the sorted copy
  // below checks the set of names.
  ASSERT_TRUE(collect_zip_entries(src, src, walk));
  std::vector<std::string> walk_names;
  walk_names.reserve(walk.size());
  for (const auto& s : walk) walk_names.push_back(s.entry_name);
  EXPECT_EQ(entry_names(zip), walk_names);  // the walk's order, not a sorted one
  std::vector<std::string> sorted = walk_names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted,
            (std::vector<std::string>{".hidden", "a.txt", "b/c.txt", "big.bin", "caf\xC3\xA9.txt",
                                      "empty.txt", "logs/b.log", "logs/deep/c.bin"}));
  // Depth first: a folder's files directly follow each other.
  const auto b = std::find(walk_names.begin(), walk_names.end(), "logs/b.log");
  const auto c = std::find(walk_names.begin(), walk_names.end(), "logs/deep/c.bin");
  // The listing may give the file or the folder first, so either sign is right as long as the two
  // are neighbours.
  EXPECT_EQ(std::abs(std::distance(b, c)), 1);

  auto extracted = extract_zip(zip, dir / "dest");
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ(*extracted, dir / "dest");
  EXPECT_TRUE(snapshot(dir.path() / "dest") == expected_content());
  EXPECT_FALSE(fs::exists(dir.path() / "dest" / "void"));  // empty folders leave no trace

  if (have_tool("unzip")) {
    auto t = run("unzip -t " + quote(zip));
    EXPECT_EQ(t.status, 0) << t.out;
  }
  if (have_tool(python())) {
    // Python reads the directory with its own code, checks each checksum, and must find the last
    // four bytes of the 20004-byte log.
    auto py = run(python() +
                  " -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                  "print(z.testzip(), sorted(z.namelist())[-1], z.read(\"logs/b.log\")[-4:])' " +
                  quote(zip));
    EXPECT_EQ(py.out, "None logs/deep/c.bin b'tail'\n");
  }
}

TEST_F(ZipTreeTest, ASourceThatIsALinkIsFollowedAndTheResultIsDeterministic) {
  if (!make_symlink(src, dir.path() / "src-link")) GTEST_SKIP() << "no symbolic links here";
  ASSERT_TRUE(zip_directory((dir.path() / "src-link").string(), dir / "one.zip"));
  ASSERT_TRUE(zip_directory(src.string(), dir / "two.zip"));
  // The link given as the source is followed, while the two links inside the tree stay out, which
  // leaves the eight regular files.
  EXPECT_EQ(entry_names(dir.path() / "one.zip").size(), 8u);
  // Same tree, same second: the archives match byte for byte whatever the threads did. Two
  // runs may straddle a 2-second boundary, so compare with the timestamps masked.
  std::string one = read_file(dir.path() / "one.zip"), two = read_file(dir.path() / "two.zip");
  // Masking replaces bytes one for one, so the sizes have to agree already.
  ASSERT_EQ(one.size(), two.size());
  for (std::string* z : {&one, &two})
    for (std::size_t at = 0; at + 4 <= z->size(); ++at) {
      // The scan looks for signatures at every byte instead of parsing the headers. Time and date
      // lie side by side, two bytes each, at offset 10 of a local header and 12 of a central one.
      // Zero can stand for "no header" because a real position is at least 10.
      const std::uint32_t sig = get32(*z, at);
      const std::size_t t = sig == 0x04034b50 ? at + 10 : sig == 0x02014b50 ? at + 12 : 0;
      if (t) z->replace(t, 4, 4, '\0');
    }
  EXPECT_TRUE(one == two);
}

TEST_F(ZipTreeTest, AnArchiveInsideItsSourceIsNotPackedIntoItself) {
  const std::string zip = (src / "self.zip").string();
  ASSERT_TRUE(zip_directory(src.string(), zip));
  // The first run may list the folder before the archive exists; the second certainly meets it, as
  // a file that it is about to overwrite.
  ASSERT_TRUE(zip_directory(src.string(), zip));  // now the old archive is listed
  const auto names = entry_names(zip);
  EXPECT_EQ(std::count(names.begin(), names.end(), "self.zip"), 0);
  EXPECT_EQ(names.size(), 8u);
  auto extracted = extract_zip(zip, dir / "dest");
  ASSERT_TRUE(extracted) << extracted.error();
}

TEST(ZipDirectory, EmptySourceGivesAnEmptyArchiveThatExtracts) {
  TempDir dir;
  fs::create_directories(dir.path() / "src" / "only" / "folders");
  auto packed = zip_directory(dir / "src", dir / "empty.zip");
  ASSERT_TRUE(packed) << packed.error();
  // An end record alone is 22 bytes, so the two nested empty folders added no entries.
  EXPECT_EQ(fs::file_size(dir.path() / "empty.zip"), 22u);
  auto extracted = extract_zip(dir / "empty.zip", dir / "made/here");
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_TRUE(fs::is_directory(dir.path() / "made/here"));
}

TEST(ZipDirectory, FailuresNameTheirSubject) {
  TempDir dir;
  write_file(dir.path() / "src" / "a.txt", "a");
  write_file(dir.path() / "plain-file", "x");
  fs::create_directories(dir.path() / "a-folder");
  // The message about a folder names the parent of the output, and the one about the file names
  // the output itself. In the third case the parent exists but is a file, so it cannot serve as a
  // folder.
  struct Case {
    std::string source, output, error;
  } cases[] = {
      {dir / "missing", dir / "o.zip", "Source is not a directory: " + (dir / "missing")},
      {dir / "plain-file", dir / "o.zip", "Source is not a directory: " + (dir / "plain-file")},
      {dir / "src", dir / "plain-file/o.zip",
       "Failed to create output directory " + (dir / "plain-file") + ": " + os_error(EEXIST, 183)},
      {dir / "src", dir / "a-folder",
       "Failed to create ZIP file " + (dir / "a-folder") + ": " + os_error(EISDIR, 5)},
  };
  for (const auto& c : cases) {
    auto r = zip_directory(c.source, c.output);
    ASSERT_FALSE(r) << c.output;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The system reads a path only up to a NUL: each command refuses such a path instead of
// acting on the shorter name, which here names real files and folders.
TEST(ZipCommands, PathsHoldingANulTouchNothing) {
  TempDir dir;
  write_file(dir.path() / "src" / "a.txt", "a");
  ASSERT_TRUE(zip_directory(dir / "src", dir / "good.zip"));
  write_file(dir.path() / "o.zip", "keep");
  // The NUL is built by count because a literal would end at it. Cut at the NUL, each path would
  // name something that exists or could be created, so a shortened path would show up in the
  // checks at the end.
  const std::string nul = std::string(1, '\0') + "x";
  const std::string why = "path contains a NUL character";
  // The commands run while this array is being filled, in the order of its rows. The loop only
  // compares the stored answers, and the state of the folders is checked after all six have run.
  struct Case {
    std::string name;
    ZipAnswer answer;
    std::string error;
  } cases[] = {
      {"zip source", zip_directory(dir / "src" + nul, dir / "new.zip"),
       "Source is not a directory: " + (dir / "src") + nul},
      {"zip output", zip_directory(dir / "src", dir / "o.zip" + nul),
       "Failed to create ZIP file " + (dir / "o.zip") + nul + ": " + why},
      {"extract archive", extract_zip(dir / "good.zip" + nul, dir / "out"),
       "Failed to open ZIP file: " + why},
      {"extract destination", extract_zip(dir / "good.zip", dir / "src" + nul),
       "Failed to create destination directory: " + why},
      {"recent source", create_recent_files_zip(dir / "src" + nul, dir / "r.zip", 1),
       "Source directory does not exist: " + (dir / "src") + nul},
      {"recent output", create_recent_files_zip(dir / "src", dir / "o.zip" + nul, 1),
       "Failed to create ZIP file " + (dir / "o.zip") + nul + ": " + why},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.answer) << c.name;
    EXPECT_EQ(c.answer.error(), c.error) << c.name;
  }
  EXPECT_EQ(read_file(dir.path() / "o.zip"), "keep");
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  EXPECT_FALSE(fs::exists(dir.path() / "new.zip"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "src"), {}), 1);
}

// Archives built by hand, as an attacker or another tool would.
class ExtractTest : public ::testing::Test {
 protected:
  // Each call overwrites the same in.zip, so the returned path is good for one extraction before
  // the next archive is built.
  std::string archive(const std::vector<RawEntry>& entries) {
    std::string path = dir / "in.zip";
    write_file(path, build_zip(entries));
    return path;
  }
  TempDir dir;
};

TEST_F(ExtractTest, UnsafeNamesStopAfterTheEarlierEntries) {
  for (const std::string bad : {"../x", "/x", "C:/x", "a/../../x", "\\\\host\\share\\x"}) {
    SCOPED_TRACE(bad);
    // The bad names contain separators and cannot be part of a folder name, so their hash tells
    // the destinations apart.
    const std::string dest = dir / ("dest-" + std::to_string(std::hash<std::string>{}(bad)));
    auto r = extract_zip(
        archive({stored("ok.txt", "fine"), deflated(bad, "evil"), stored("later.txt", "no")}),
        dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unsafe filename in archive: " + bad);
    // What the failed extraction wrote before is taken away again, the destination included.
    EXPECT_FALSE(fs::exists(dest));
  }
  // Both "../x" and "a/../../x" would land here, one level above the destination.
  EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

TEST_F(ExtractTest, NormalisesClimbsThatStayInside) {
  const std::string dest = dir / "dest";
  ASSERT_TRUE(extract_zip(
      archive({stored("a/../b", "to b"), stored("./c/./d.txt", "d"), stored("e\\f.txt", "f")}),
      dest));
  EXPECT_EQ(snapshot(dest), (std::map<std::string, std::string>{
                                {"b", "to b"}, {"c/d.txt", "d"}, {"e/f.txt", "f"}}));
  // The climb is resolved in the text of the name before a folder is made. Creating "a" and then
  // stepping out of it would give the same file but leave an empty folder behind.
  EXPECT_FALSE(fs::exists(dir.path() / "dest" / "a"));
}

TEST_F(ExtractTest, OverwritesTargetsLeavesOtherFilesAndTheLaterDuplicateWins) {
  const std::string dest = dir / "dest";
  write_file(dir.path() / "dest" / "keep.txt", "untouched");
  // These 26 bytes are replaced by 3. If the old file were written over without being cut, its
  // tail would remain.
  write_file(dir.path() / "dest" / "same.txt", "old content that is longer");
  // The trailing slash makes this a folder entry. It has no file to show in the snapshot, so the
  // folder is checked on its own.
  RawEntry folder = stored("sub/", "");
  auto r = extract_zip(archive({stored("same.txt", "new"), folder, stored("twice", "one"),
                                deflated("twice", "two")}),
                       dest);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(snapshot(dest), (std::map<std::string, std::string>{
                                {"keep.txt", "untouched"}, {"same.txt", "new"}, {"twice", "two"}}));
  EXPECT_TRUE(fs::is_directory(dir.path() / "dest" / "sub"));
}

TEST_F(ExtractTest, NeverWritesThroughALinkInTheDestination) {
  const fs::path dest = dir.path() / "dest";
  fs::create_directories(dest);
  fs::create_directories(dir.path() / "elsewhere");
  write_file(dir.path() / "victim.txt", "precious");
  // The first link decides whether the system can make links at all; the second is then taken to
  // work.
  if (!make_symlink(dir.path() / "elsewhere", dest / "dir-link")) GTEST_SKIP() << "no links here";
  make_symlink(dir.path() / "victim.txt", dest / "file-link");
  // A link blocks the path whether it is the parent, the entry's own folder, an ancestor further
  // up or the target file. The message names the folder or file being made, which in the third
  // case is "new" below the link. The error text is written out here, so the refusal must read the
  // same on every system.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"dir-link/evil.txt", "Failed to create parent directory " + (dest / "dir-link").string() +
                                ": Too many levels of symbolic links (os error 40)"},
      {"dir-link/", "Failed to create directory " + (dest / "dir-link").string() +
                        ": Too many levels of symbolic links (os error 40)"},
      {"dir-link/new/evil.txt", "Failed to create parent directory " +
                                    (dest / "dir-link/new").string() +
                                    ": Too many levels of symbolic links (os error 40)"},
      {"file-link", "Failed to create file " + (dest / "file-link").string() +
                        ": Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    auto r = extract_zip(archive({stored(c.name, "overwritten")}), dest.string());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error);
  }
  // The entry below "new" would have created a folder on the far side of the link, so the linked
  // folder must be quite empty.
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
  EXPECT_EQ(read_file(dir.path() / "victim.txt"), "precious");
  // A destination that is itself a link is the caller's choice and is followed.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "dest-link");
  ASSERT_TRUE(extract_zip(archive({stored("ok.txt", "ok")}), dir / "dest-link"));
  EXPECT_EQ(read_file(dir.path() / "elsewhere" / "ok.txt"), "ok");
}

TEST_F(ExtractTest, EntryFailuresNameTheEntryOrTarget) {
  const std::string dest = dir / "dest";
  RawEntry encrypted = stored("locked.txt", "data");
  encrypted.flags = 0x0001;
  RawEntry lzma = stored("lzma.bin", "data");
  lzma.method = 14;
  RawEntry bad_crc = deflated("bad.txt", "some data");
  bad_crc.crc ^= 0x100;
  // Encryption and an unknown method are found when the entry is opened, before it has a target,
  // so the message gives its index, counted from zero. A wrong checksum is known only after the
  // content has been read, and then the message names the file being written.
  struct Case {
    RawEntry entry;
    std::string error;
  } cases[] = {
      {encrypted,
       "Failed to read archive entry 1: unsupported Zip archive: Password required to decrypt "
       "file"},
      {lzma,
       "Failed to read archive entry 1: unsupported Zip archive: Compression method not supported"},
      {bad_crc, "Failed to write file " + (platform::path_from_utf8(dest) / "bad.txt").string() +
                    ": Invalid checksum"},
  };
  for (const auto& c : cases) {
    auto r = extract_zip(archive({stored("first.txt", "1"), c.entry}), dest);
    ASSERT_FALSE(r) << c.entry.name;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(fs::exists(dest)) << "the first entry is taken away again";
  }
}

// A failed extraction removes the files and folders it created; a file it replaced keeps the
// new content, which was checked before it went in; what was there and untouched stays.
TEST_F(ExtractTest, AFailureRemovesWhatTheExtractionCreated) {
  const fs::path dest = dir.path() / "dest";
  write_file(dest / "keep.txt", "untouched");
  write_file(dest / "old" / "replaced.txt", "old content");
  RawEntry bad_crc = deflated("later.txt", std::string(10'000, 'z'));
  bad_crc.crc ^= 1;
  // The faulty entry comes last, so the five before it have been handled by then. They cover a new
  // file, a replaced one, a new folder with a file in it, and a new file in an old folder; just
  // the replacement may outlast the failure.
  auto r = extract_zip(archive({stored("new.txt", "new"), stored("old/replaced.txt", "checked"),
                                stored("made/deep/", ""), deflated("made/deep/f.txt", "f"),
                                stored("old/added.txt", "added"), bad_crc}),
                       dest.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to write file " + (dest / "later.txt").string() + ": Invalid checksum");
  EXPECT_EQ(snapshot(dest), (std::map<std::string, std::string>{{"keep.txt", "untouched"},
                                                                {"old/replaced.txt", "checked"}}));
  EXPECT_FALSE(fs::exists(dest / "made"));
  EXPECT_TRUE(fs::is_directory(dest / "old"));

  // Below a destination that did not exist, the folders made for it go as well, up to the one
  // that was there.
  const fs::path nested = dir.path() / "a" / "b";
  ASSERT_FALSE(extract_zip(archive({stored("x.txt", "x"), bad_crc}), nested.string()));
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

// The sizes the archive declares bound what extraction writes; when they cannot fit in the
// destination's free space nothing is written at all.
TEST_F(ExtractTest, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
  const std::uint64_t free_bytes = fs::space(dir.path()).available;
  // The value stays 15 below 0xFFFFFFFF, which in this field would mean that the real size is in a
  // ZIP64 record.
  constexpr std::uint64_t kDeclared = 0xffff'fff0;  // each entry's size, as a 32-bit field holds
  // Rounding down and adding two puts the total more than one entry's size above the free space.
  // With 10,000,000,000 bytes free the division gives 2 and the count is 4, which declares
  // 17,179,869,120 bytes. The margin covers space that other programs release before the check
  // runs.
  const std::uint64_t count = free_bytes / kDeclared + 2;
  // The bound also keeps the number of entries within the 65535 that a classic end record can
  // count.
  if (count > 60'000) GTEST_SKIP() << "more free space than the test can outgrow";
  // A few bytes of data each, declaring four gigabytes: a bomb the size check stops first.
  std::vector<RawEntry> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    RawEntry e = deflated("f" + std::to_string(i), "x");
    e.size = kDeclared;
    entries.push_back(std::move(e));
  }
  const fs::path dest = dir.path() / "dest";
  auto r = extract_zip(archive(entries), dest.string());
  ASSERT_FALSE(r);
  // The message goes on with the free space found at that moment, which may differ from the value
  // measured above, so only the part before it is compared.
  EXPECT_TRUE(
      r.error().starts_with("Not enough free space to extract the archive: its files take " +
                            std::to_string(count * kDeclared) + " bytes, and "))
      << r.error();
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(ExtractTest, AnEntryThatFailsItsChecksReplacesNothingAndLeavesNothing) {
  const fs::path dest = dir.path() / "dest";
  write_file(dest / "doc.txt", "the user's own file");
  // Private to its owner where the system has such modes; what a replacement must keep.
  fs::permissions(dest / "doc.txt", fs::perms::owner_read | fs::perms::owner_write);
  // The mode is read back instead of assumed, because a system without owner-only modes reports
  // something else.
  const fs::perms mode = fs::status(dest / "doc.txt").permissions();
  RawEntry bad_crc = deflated("doc.txt", std::string(300'000, 'x'));
  bad_crc.crc ^= 1;
  RawEntry corrupt = deflated("doc.txt", std::string(300'000, 'y'));
  corrupt.data.resize(corrupt.data.size() / 2);
  RawEntry longer = stored("doc.txt", "more bytes than declared");
  // Four bytes are declared and 24 follow. In the next entry 50 are declared and 5 follow. The
  // checksums still match the content, so the size check alone has to catch both.
  longer.size = 4;
  RawEntry shorter = stored("doc.txt", "short");
  shorter.size = 50;
  const std::string target = (dest / "doc.txt").string();
  struct Case {
    RawEntry entry;
    std::string error;
  } cases[] = {
      {bad_crc, "Failed to write file " + target + ": Invalid checksum"},
      {corrupt, "Failed to write file " + target + ": unexpected end of compressed data"},
      {longer, "Failed to write file " + target + ": Entry data is larger than its declared size"},
      {shorter,
       "Failed to write file " + target + ": Entry data is smaller than its declared size"},
  };
  for (const auto& c : cases) {
    auto r = extract_zip(archive({c.entry}), dest.string());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // The snapshot covers the whole destination, so a temporary file left next to the target would
    // fail the comparison as well.
    EXPECT_EQ(snapshot(dest.string()),
              (std::map<std::string, std::string>{{"doc.txt", "the user's own file"}}));
  }
  // A sound entry replaces the file and keeps it as private as it was.
  ASSERT_TRUE(extract_zip(archive({stored("doc.txt", "new")}), dest.string()));
  EXPECT_EQ(read_file(dest / "doc.txt"), "new");
  EXPECT_EQ(fs::status(dest / "doc.txt").permissions(), mode);
}

// An archive of some megabytes has its files written by several threads once every folder is
// made; what it leaves behind, and which failure it reports, are those of extracting entry by
// entry: the first failure in the archive's order, with everything created taken away again.
TEST_F(ExtractTest, LargeArchivesEndAsExtractingInOrderWould) {
  // Over the size from which files are spread over threads; deflated, it takes a few KB.
  const RawEntry ballast = deflated("ballast/zeros.bin", std::string(5u << 20, '\0'));
  std::vector<RawEntry> files;
  std::map<std::string, std::string> expected{{"ballast/zeros.bin", std::string(5u << 20, '\0')}};
  for (int i = 0; i < 120; ++i) {
    // The remainders spread the files over 21 folders, seven at the top with three in each, so
    // neighbouring entries go to different folders. Sizes run from 100 bytes to 4503, and every
    // second file is deflated.
    const std::string name = "d" + std::to_string(i % 7) + "/s" + std::to_string(i % 3) + "/f" +
                             std::to_string(i) + ".txt";
    const std::string content = random_bytes(100 + static_cast<std::size_t>(i) * 37, i);
    files.push_back(i % 2 ? deflated(name, content) : stored(name, content));
    expected[name] = content;
  }
  // Each insertion counts positions in the list as it stands, with the ballast already at 60 and
  // earlier insertions in place. Given in rising order, the positions are the final ones; a
  // smaller one given later moves the others up.
  auto with = [&](const std::vector<std::pair<std::size_t, RawEntry>>& inserts) {
    std::vector<RawEntry> entries = files;
    entries.insert(entries.begin() + 60, ballast);
    for (const auto& [at, entry] : inserts)
      entries.insert(entries.begin() + static_cast<long>(at), entry);
    return archive(entries);
  };

  const fs::path dest = dir.path() / "dest";
  auto r = extract_zip(with({{0, stored("top/", "")}}), dest.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(snapshot(dest.string()), expected);
  EXPECT_TRUE(fs::is_directory(dest / "top"));

  RawEntry bad_crc = deflated("d1/late.txt", "late");
  bad_crc.crc ^= 1;
  RawEntry lzma = stored("d2/lzma.bin", "data");
  lzma.method = 14;
  // One path serves every case, which works because each failure must remove it before the next
  // case starts.
  const fs::path fresh = dir.path() / "fresh";
  struct Case {
    std::string name;
    std::vector<std::pair<std::size_t, RawEntry>> inserts;
    std::string error;
  } cases[] = {
      {"the earlier of two failures",
       {{100, bad_crc}, {30, lzma}},
       "Failed to read archive entry 30: unsupported Zip archive: Compression method not "
       "supported"},
      {"a bad checksum late in the archive",
       {{110, bad_crc}},
       "Failed to write file " + (fresh / "d1/late.txt").string() + ": Invalid checksum"},
      {"an unsafe name after most files",
       {{115, stored("../x", "x")}},
       "Unsafe filename in archive: ../x"},
      {"a file where a later entry wants a folder",
       {{5, stored("d3/s1", "a file")}},
       "Failed to create parent directory " + (fresh / "d3/s1").string() +
           ": Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = extract_zip(with(c.inserts), fresh.string());
    ASSERT_FALSE(failed);
    // The system's own text for "not a folder" is another on Windows.
    if (fs::path::preferred_separator == '/' || !c.error.ends_with("(os error 20)")) {
      EXPECT_EQ(failed.error(), c.error);
    }
    EXPECT_FALSE(fs::exists(fresh));
  }

  // Two entries of one name, here differing in letter case only where a system ignores it:
  // the later one wins where the system folds case, and both are kept where it does not.
  const fs::path twice = dir.path() / "twice";
  // All three go to one file where case is ignored, and the last one decides its content.
  // Elsewhere the first and third still share a name, so the answer for "same.txt" is "third" on
  // both kinds of system.
  ASSERT_TRUE(extract_zip(with({{10, stored("d0/same.txt", "first")},
                                {90, stored("d0/SAME.txt", "second")},
                                {100, stored("d0/same.txt", "third")}}),
                          twice.string()));
  EXPECT_EQ(read_file(twice / "d0" / "same.txt"), "third");
}

TEST_F(ExtractTest, EntriesThatShareTheirDataAreRefused) {
  // A few kilobytes that would expand to gigabytes if every header could reuse the same data.
  const RawEntry kernel = deflated("k", std::string(1 << 20, '\0'));
  const std::string path = dir / "bomb.zip";
  write_file(path, build_zip({kernel}, std::vector<std::size_t>(200, 0)));
  auto r = extract_zip(path, dir / "out");
  ASSERT_FALSE(r);
  // The overlap is found while the directory is read, so the message has no entry index and the
  // destination is not even created.
  EXPECT_EQ(r.error(), "Failed to read ZIP archive: invalid Zip archive: Overlapping entries");
  EXPECT_FALSE(fs::exists(dir.path() / "out"));

  // Data that runs into the next entry's header only by the length of its own name field is
  // found when the entry is opened, after the entries before it, which then go again.
  RawEntry first = stored("first", "1"), grown = stored("ab", "12"), last = stored("z", "z");
  std::string bytes = build_zip({first, grown, last});
  // Counted from the end: the 22-byte end record, three central headers of 46 bytes, and names of
  // 5, 2 and 1 bytes. The second central header follows the first and its 5-byte name; the
  // assertion on its signature guards this arithmetic against a change in the layout.
  const std::size_t central = bytes.size() - 22 - 3 * 46 - 5 - 2 - 1;
  const std::size_t grown_header = central + 46 + 5;
  ASSERT_EQ(get32(bytes, grown_header), 0x02014b50u);
  // The real entry takes 30 bytes of header, 2 of name and 2 of data, 34 in all. With a size of 4,
  // header and data alone still come to 34 and seem to fit; only with the name added do they reach
  // 36, two bytes into the next entry. Both sizes change because a stored entry has them equal.
  bytes[grown_header + 20] = static_cast<char>(2 + 2);  // compressed size takes in the name
  bytes[grown_header + 24] = static_cast<char>(2 + 2);
  write_file(path, bytes);
  r = extract_zip(path, dir / "out2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to read archive entry 1: invalid Zip archive: Overlapping entries");
  EXPECT_FALSE(fs::exists(dir.path() / "out2"));
}

TEST_F(ExtractTest, ArchiveAndDestinationFailures) {
  write_file(dir.path() / "not.zip", "plain text, no archive here");
  write_file(dir.path() / "a-file", "x");
  const std::string good = archive({stored("a", "a")});
  auto missing = extract_zip(dir / "missing.zip", dir / "d");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open ZIP file: " + os_error(ENOENT, 2));
  auto junk = extract_zip(dir / "not.zip", dir / "d");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("Failed to read ZIP archive: invalid Zip archive: "))
      << junk.error();
  // The archive has to be opened and read before the destination is made, so neither of the two
  // failures leaves a folder.
  EXPECT_FALSE(fs::exists(dir.path() / "d"));
  // A file stands where a parent folder is needed. The system's words for that differ, so only the
  // prefix is compared.
  auto blocked = extract_zip(good, dir / "a-file/d");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create destination directory: "))
      << blocked.error();
}

TEST_F(ExtractTest, ReadsArchivesWrittenByOtherTools) {
  if (!have_tool("zip") || !have_tool(python())) GTEST_SKIP() << "zip or python3 missing";
  const fs::path src = dir.path() / "src";
  write_file(src / "text.txt", std::string(5000, 'a') + "end");
  write_file(src / "rand.bin", random_bytes(40000, 2));
  write_file(src / "sub" / "inner.txt", "inner");
  fs::create_directories(src / "empty-dir");
  const auto want = snapshot(src);

  // Info-ZIP: deflate, stored (-0), folder entries, and traditional encryption (-P).
  for (const std::string flags : {"-r -6", "-r -0"}) {
    SCOPED_TRACE(flags);
    const std::string zip = dir / ("info" + std::to_string(flags.size()) + ".zip");
    // Running zip inside the source folder makes the entry names relative to it.
    auto made = run("cd " + quote(src.string()) + " && zip -q " + flags + " " + quote(zip) + " .");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string dest = dir / ("info-dest" + std::to_string(flags.size()));
    auto r = extract_zip(zip, dest);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(snapshot(dest), want);
    EXPECT_TRUE(fs::is_directory(platform::path_from_utf8(dest) / "empty-dir"));
  }
  // The archive holds a single file, so the refusal names entry 0.
  const std::string locked = dir / "locked.zip";
  ASSERT_EQ(run("cd " + quote(src.string()) + " && zip -q -P secret " + quote(locked) + " text.txt")
                .status,
            0);
  auto refused = extract_zip(locked, dir / "locked-dest");
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      "Failed to read archive entry 0: unsupported Zip archive: Password required to decrypt file");

  // Python's zipfile: stored, deflate and bzip2 entries, and a UTF-8 name.
  const std::string py_zip = dir / "py.zip";
  // The script arrives on standard input. The quoted end marker keeps the shell from touching it,
  // so the escapes in the last file name reach Python, which turns them into characters.
  auto py = run(python() + " - " + quote(py_zip) +
                " <<'EOF'\n"
                "import sys, zipfile\n"
                "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                "    z.writestr('stored.txt', 'stored ' * 100, zipfile.ZIP_STORED)\n"
                "    z.writestr('dir/deflated.txt', 'deflated ' * 100, zipfile.ZIP_DEFLATED)\n"
                "    z.writestr('bz/bzip2.txt', 'bzip2 ' * 100, zipfile.ZIP_BZIP2)\n"
                "    z.writestr('na\\u00efve-\\u6587.txt', 'unicode', zipfile.ZIP_DEFLATED)\n"
                "EOF");
  ASSERT_EQ(py.status, 0) << py.out;
  auto r = extract_zip(py_zip, dir / "py-dest");
  ASSERT_TRUE(r) << r.error();
  std::string stored_text, deflated_text, bzip_text;
  for (int i = 0; i < 100; ++i)
    stored_text += "stored ", deflated_text += "deflated ", bzip_text += "bzip2 ";
  EXPECT_EQ(snapshot(dir.path() / "py-dest"),
            (std::map<std::string, std::string>{{"stored.txt", stored_text},
                                                {"dir/deflated.txt", deflated_text},
                                                {"bz/bzip2.txt", bzip_text},
                                                {"na\u00efve-\u6587.txt", "unicode"}}));
}

TEST_F(ExtractTest, DecodesCp437NamesAndZstdEntries) {
  const std::string text = "zstd compressed text, zstd compressed text";
  // The flags are zero, so the byte 0x82 is read as code page 437. Here it is part of a folder
  // name, which must reach the disk as the proper character.
  RawEntry zs{"caf\x82/z.txt", zstd_compress(text), 93, 0, crc_of(text), text.size()};
  ASSERT_TRUE(extract_zip(archive({zs}), dir / "dest"));
  EXPECT_EQ(read_file(dir.path() / "dest" / platform::path_from_utf8("caf\u00e9") / "z.txt"), text);
}

class RecentFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(src); }
  // Files are dated relative to a fixed "now" so that the cutoff is exact.
  void file(const std::string& name, std::int64_t age_seconds, long nsec = 0) {
    write_file(src / name, "content of " + name);
    set_mtime(src / name, kNow - age_seconds, nsec);
  }
  // The variant that takes the present as an argument is used, so the cutoff is exactly kNow minus
  // the days, whatever the real clock says.
  [[nodiscard]] ZipAnswer run_at(std::uint32_t days, const std::string& out) {
    return recent_files_zip_blocking(
        src.string(), out, days, std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  }
  static constexpr std::int64_t kNow = 1'750'000'000;
  TempDir dir;
  // Built from dir, so it has to be declared after it.
  fs::path src = dir.path() / "src";
};

TEST_F(RecentFilesTest, KeepsTopLevelFilesFromTheCutoffOnInByteOrder) {
  file("a.txt", 3600);
  file("B.txt", 7200);
  file(".hidden", 60);
  // With one day of lookback the cutoff is kNow - 86400. This file sits right on it; the next is
  // one second older but gains 999999999 nanoseconds, which leaves it a single nanosecond short,
  // or one tick of a coarser clock.
  file("edge.txt", 86400);              // exactly at the cutoff: kept
  file("stale.txt", 86401, 999999999);  // a hair before it: dropped
  file("old.txt", 3 * 86400);
  if (kBackslashInNames) file("back\\slash.txt", 10);
  write_file(src / "sub" / "recent-inside.txt", "not top level");
  make_symlink(src / "a.txt", src / "link.txt");
  const std::string out = dir / "out/recent.zip";
  auto r = run_at(1, out);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, out);
  // Byte order puts the dot first, then capitals, then small letters. The file with a backslash is
  // stored with an underscore in its place, and sorts between "a.txt" and "edge.txt".
  std::vector<std::string> want = {".hidden", "B.txt", "a.txt", "edge.txt"};
  if (kBackslashInNames) want.insert(want.begin() + 3, "back_slash.txt");
  EXPECT_EQ(entry_names(out), want);
  ASSERT_TRUE(extract_zip(out, dir / "x"));
  if (kBackslashInNames) {
    EXPECT_EQ(read_file(dir.path() / "x" / "back_slash.txt"), "content of back\\slash.txt");
  }
  if (have_tool("unzip")) {
    EXPECT_EQ(run("unzip -t " + quote(out)).status, 0);
  }

  // A lookback that reaches before any representable time keeps everything since 1970.
  file("ancient.txt", kNow - 5);
  // Four billion days are about eleven million years, far more than a 64-bit count of nanoseconds
  // can hold, so subtracting them without a bound would overflow.
  auto all = run_at(4'000'000'000u, dir / "all.zip");
  ASSERT_TRUE(all) << all.error();
  // The three additions are "stale.txt", "old.txt" and "ancient.txt", dated five seconds into
  // 1970. The file in the subfolder and the link stay out however long the lookback is.
  EXPECT_EQ(entry_names(dir.path() / "all.zip").size(), want.size() + 3);
}

TEST_F(RecentFilesTest, FailuresTouchNothing) {
  write_file(dir.path() / "plain", "x");
  // A folder does not count as a recent file, and the only file is ten days old, so a lookback of
  // seven days finds nothing.
  fs::create_directories(src / "only-folder");
  file("old.txt", 10 * 86400);
  struct Case {
    std::string source;
    std::uint32_t days;
    std::string error;
  } cases[] = {
      {src.string(), 0, "lookback_days must be greater than 0"},
      {dir / "missing", 1, "Source directory does not exist: " + (dir / "missing")},
      {dir / "plain", 1, "Source path is not a directory: " + (dir / "plain")},
      {src.string(), 7, "No files modified within the last 7 days in " + src.string()},
  };
  for (const auto& c : cases) {
    auto r = recent_files_zip_blocking(
        c.source, dir / "out/r.zip", c.days,
        std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The parent of the output must not appear even when the source is valid and only the search
  // comes up empty.
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  EXPECT_EQ(create_recent_files_zip(src.string(), dir / "out/r.zip", 0).error(),
            "lookback_days must be greater than 0");
}

// Each command that succeeds logs one INFO line with its paths and counts. A backslash in a
// path reaches the record escaped once, as the logger escapes every message.
TEST(ZipLog, EachCommandLogsItsOutcomeOnce) {
  constexpr std::string_view kTarget = "quarvel_misc::commands";
  // The logger belongs to the whole process, so the capture can fail when something else already
  // holds it.
  auto log = log::testing::CapturedLog::global();
  if (!log) GTEST_SKIP() << "another output holds the process-wide logger";
  TempDir dir;
  const std::string src = dir / "sr\\c";
  fs::create_directories(platform::path_from_utf8(src) / "empty-sub");
  const std::string empty_zip = dir / "empty.zip";
  const std::string tree_zip = dir / "tree.zip";
  const std::string recent_zip = dir / "recent.zip";
  const std::string dest = dir / "dest";
  const std::string archive = dir / "in.zip";
  // The folder entry counts too, which is why the message below speaks of three entries for two
  // files.
  write_file(archive, build_zip({stored("d/", ""), stored("d/a.txt", "a"), stored("b", "b")}));
  using Step = std::function<ZipAnswer()>;
  // The steps are stored as functions so that each runs inside the loop, with its log records
  // taken right after it. Their order matters: the first needs the source still without files, the
  // second extracts what the first made, and the fourth adds the two files. The last then finds
  // one, since "y.txt" is not at the top level.
  struct Case {
    Step step;
    std::string message;
  } cases[] = {
      {[&] { return zip_directory(src, empty_zip); },
       "Directory ZIP created: " + src + " -> " + empty_zip + " (0 files)"},
      {[&] { return extract_zip(empty_zip, dest); },
       "ZIP extraction completed: " + empty_zip + " -> " + dest + " (0 entries)"},
      {[&] { return extract_zip(archive, dest); },
       "ZIP extraction completed: " + archive + " -> " + dest + " (3 entries)"},
      {[&] {
         write_file(platform::path_from_utf8(src) / "x.txt", "x");
         write_file(platform::path_from_utf8(src) / "empty-sub" / "y.txt", "y");
         return zip_directory(src, tree_zip);
       },
       "Directory ZIP created: " + src + " -> " + tree_zip + " (2 files)"},
      {[&] { return create_recent_files_zip(src, recent_zip, 3); },
       "Recent files ZIP created: " + src + " -> " + recent_zip + " (1 files, 3 days)"},
  };
  // Drops whatever was logged to this target before, so that the first step starts from an empty
  // record.
  log->take(kTarget);
  for (const auto& c : cases) {
    auto r = c.step();
    ASSERT_TRUE(r) << r.error();
    const auto records = log->take(kTarget);
    ASSERT_EQ(records.size(), 1u) << c.message;
    EXPECT_EQ(records[0].first, log::Level::info);
    EXPECT_EQ(records[0].second, common::escape_control(c.message));
  }
  // A failure logs nothing.
  ASSERT_FALSE(zip_directory(dir / "missing", dir / "never.zip"));
  EXPECT_TRUE(log->take(kTarget).empty());
}

}  // namespace
}  // namespace quarvel::misc
