/*
 * Checks the ZIP reader and writer down to single header fields. Reader tests build an archive in
 * memory, write it to a temporary folder and pass it through read_all, which returns the content
 * of the entries or the first error. Writer tests take a ZipWriter from the fixture's make(), add
 * entries whole or as a stream, call finish(), and then inspect the bytes at fixed offsets before
 * reading the archive back. Limits that would need gigabytes of data are lowered through ZipLimits
 * instead.
 */
#include "plugins/misc/src/zip_archive.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "plugins/misc/tests/zip_test_support.h"

namespace quarvel::misc {
namespace {

using namespace test;
using namespace std::chrono;

sys_seconds utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// The time packs hours, minutes and two-second units, so 31 seconds is stored as 15 and would read
// back as 30. The date packs years since 1980, month and day, which makes 0x21 the first of
// January 1980. A time after 2107 also becomes that first date, not the last one that fits.
TEST(ZipDosTime, ConvertsInsideTheRangeAndClampsOutside) {
  struct Case {
    sys_seconds at;
    std::uint16_t time, date;
  } cases[] = {
      {utc(1980, 1, 1), 0, 0x21},
      {utc(2024, 6, 15, 13, 45, 31), (13 << 11) | (45 << 5) | 15,
       ((2024 - 1980) << 9) | (6 << 5) | 15},
      {utc(2107, 12, 31, 23, 59, 58), (23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31},
      {utc(1979, 12, 31, 23, 59, 59), 0, 0x21},
      {utc(2108, 1, 1), 0, 0x21},
      {utc(1970, 1, 1), 0, 0x21},
  };
  for (const auto& c : cases) {
    const auto got = to_dos_datetime(c.at);
    EXPECT_EQ(got.time, c.time) << c.at.time_since_epoch().count();
    EXPECT_EQ(got.date, c.date) << c.at.time_since_epoch().count();
  }
}

TEST(ZipSafeName, NormalisesOrRefuses) {
  using Parts = std::vector<std::string>;
  // An empty list is not the same answer as nullopt. In "a/.." the climb removes "a" and ends at
  // the root itself, which is allowed; in "a/../../x" the second climb has no component left to
  // remove, so the name is refused. The name with a NUL is given its length of 3, because a plain
  // literal would end at the NUL.
  struct Case {
    std::string name;
    std::optional<Parts> want;
  } cases[] = {
      {"a.txt", Parts{"a.txt"}},
      {"a/../b", Parts{"b"}},
      {"./a/./b/", Parts{"a", "b"}},
      {"a\\b\\c.txt", Parts{"a", "b", "c.txt"}},
      {"a//b", Parts{"a", "b"}},
      {"a/..", Parts{}},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"/x", std::nullopt},
      {"\\x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"C:/x", std::nullopt},
      {"c:x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_relative_components(c.name), c.want) << c.name;
}

TEST(ZipNames, Cp437DecodesTheUpperHalf) {
  EXPECT_EQ(cp437_to_utf8("plain.txt"), "plain.txt");
  // One input byte can become two or three: 0x80 turns into the UTF-8 pair C3 87, and 0xB0 in the
  // next check into E2 96 91.
  EXPECT_EQ(cp437_to_utf8("\x80\x94\xE1\xFF"), "\u00C7\u00F6\u00DF\u00A0");
  EXPECT_EQ(cp437_to_utf8("\xB0\xDB\xF9"), "\u2591\u2588\u2219");
}

// Reads every entry of the archive into (name, content) pairs, or the first error.
[[nodiscard]] std::expected<std::vector<std::pair<std::string, std::string>>, std::string> read_all(
    const fs::path& zip) {
  // A file that cannot be opened is replaced by a default File, so the error a caller sees is the
  // one from ZipReader::open.
  auto reader = ZipReader::open(platform::File::open_read(zip.string()).value_or(platform::File{}));
  if (!reader) return std::unexpected(reader.error());
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<unsigned char> buf(7000);  // odd size: entries span several reads
  for (std::size_t i = 0; i < reader->entry_count(); ++i) {
    auto entry = reader->open_entry(i);
    if (!entry) return std::unexpected(entry.error());
    std::string content;
    while (true) {
      // Zero bytes mark the end of the entry. An error can still arrive after earlier reads
      // delivered data, since a checksum is settled only once the whole content is known; the
      // partial content is then dropped with the rest.
      auto n = entry->read(buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      content.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    out.emplace_back(reader->entry(i).name, content);
  }
  return out;
}

TEST(ZipReader, DecodesEveryMethodAndBothNameEncodings) {
  TempDir dir;
  const std::string text = "hello hello hello, a line that compresses well\n";
  // The random part hardly compresses and the run of one letter compresses very well, so each
  // codec meets both kinds of data. At 150000 bytes the entry needs at least 22 reads of the
  // 7000-byte buffer.
  const std::string big = random_bytes(100000, 1) + std::string(50000, 'z');
  RawEntry bz{"bz.txt", bzip2_compress(big), 12, 0, crc_of(big), big.size()};
  RawEntry zs{"zs.txt", zstd_compress(big), 93, 0, crc_of(big), big.size()};
  RawEntry cp = stored("caf\x82.txt", text);  // no UTF-8 flag: code page 437
  RawEntry u8 = stored("caf\xC3\xA9-utf8.txt", text);
  // This bit declares the name to be UTF-8. Byte 0x82 in the entry above and the pair C3 A9 here
  // must both come out as the same accented letter.
  u8.flags = 0x0800;
  write_file(dir.path() / "m.zip", build_zip({stored("s.txt", text), deflated("d.bin", big), bz, zs,
                                              cp, u8, stored("empty", "")}));
  auto all = read_all(dir.path() / "m.zip");
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 7u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"s.txt", text}, {"d.bin", big},          {"bz.txt", big},
      {"zs.txt", big}, {"caf\u00E9.txt", text}, {"caf\u00E9-utf8.txt", text},
      {"empty", ""}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*all)[i].first, want[i].first);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 150000 bytes of binary data.
    EXPECT_TRUE((*all)[i].second == want[i].second) << want[i].first;
  }
}

TEST(ZipReader, RefusesWhatItCannotOpenOrTrust) {
  TempDir dir;
  const std::string text = "some content";
  RawEntry encrypted = stored("secret.txt", text);
  encrypted.flags = 0x0001;
  RawEntry lzma = stored("lzma.bin", text);
  lzma.method = 14;
  RawEntry bad_crc = deflated("bad.txt", text);
  // One flipped bit leaves the data decodable, so nothing but the comparison of checksums can
  // notice it.
  bad_crc.crc ^= 1;
  RawEntry truncated = deflated("cut.txt", random_bytes(5000, 3));
  truncated.data.resize(truncated.data.size() / 2);
  struct Case {
    RawEntry entry;
    std::string error;
  } cases[] = {
      {encrypted, "unsupported Zip archive: Password required to decrypt file"},
      {lzma, "unsupported Zip archive: Compression method not supported"},
      {bad_crc, "Invalid checksum"},
      {truncated, "unexpected end of compressed data"},
  };
  for (const auto& c : cases) {
    write_file(dir.path() / "x.zip", build_zip({c.entry}));
    auto all = read_all(dir.path() / "x.zip");
    ASSERT_FALSE(all) << c.entry.name;
    EXPECT_EQ(all.error(), c.error) << c.entry.name;
  }
  write_file(dir.path() / "junk.zip", "this is not an archive at all, just some text");
  auto junk = read_all(dir.path() / "junk.zip");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().starts_with("invalid Zip archive: ")) << junk.error();
  // A central directory that claims more entries than it holds.
  std::string lying = build_zip({stored("a", "a")});
  // The end record takes the last 22 bytes, with the entry count of this disk at its offset 8 and
  // the total at 10. Both low bytes change from 1 to 9, so the two counts agree with each other
  // and disagree only with the directory.
  lying[lying.size() - 12] = 9;
  lying[lying.size() - 14] = 9;
  write_file(dir.path() / "lying.zip", lying);
  auto lied = read_all(dir.path() / "lying.zip");
  ASSERT_FALSE(lied);
  EXPECT_TRUE(lied.error().starts_with("invalid Zip archive: ")) << lied.error();
}

// Parses our own archive's records and checks the fixed header values.
struct Header {
  std::uint16_t needed, flags, method, time, date;
  std::uint32_t crc, csize, usize;
  std::string name;
};

class ZipWriterTest : public ::testing::Test {
 protected:
  // The timestamp is fixed so that header bytes can be compared exactly. EXPECT_TRUE is used
  // because ASSERT_TRUE returns without a value and does not compile in a function that returns
  // one. Each call truncates the same file.
  std::unique_ptr<ZipWriter> make(ZipLimits limits = {}) {
    auto file = platform::File::create_truncate(path().string());
    EXPECT_TRUE(file) << file.error().message();
    return std::make_unique<ZipWriter>(std::move(file).value_or(platform::File{}),
                                       DosDateTime{0x6ABC, 0x5873}, limits);
  }
  fs::path path() const { return dir_.path() / "w.zip"; }
  // The checksum and the size describe the content before compression; the compressed length is
  // simply that of e.data.
  static DeflatedEntry precompressed(const std::string& content) {
    Deflater d;
    DeflatedEntry e;
    d.compress_all({reinterpret_cast<const unsigned char*>(content.data()), content.size()},
                   e.data);
    e.crc = crc_of(content);
    e.size = content.size();
    return e;
  }
  // The span does not own its bytes. A temporary string passed in the same expression as the write
  // lives until that expression ends, but a span kept in a variable would dangle.
  static std::span<const unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  }
  TempDir dir_;
};

TEST_F(ZipWriterTest, WritesTheFixedHeaderValuesForBothWaysOfAddingAnEntry) {
  const std::string a = "alpha alpha alpha alpha\n", b = random_bytes(300000, 7);
  auto w = make();
  ASSERT_TRUE(w->add_deflated("dir/a.txt", precompressed(a)));
  // A streamed entry goes through start_entry, any number of writes and finish_entry. Splitting
  // the content after 1000 bytes shows that the pieces join into one entry with one checksum.
  ASSERT_TRUE(w->start_entry("\xC3\xA9t\xC3\xA9.bin"));
  ASSERT_TRUE(w->write(bytes(b.substr(0, 1000))));
  ASSERT_TRUE(w->write(bytes(b.substr(1000))));
  ASSERT_TRUE(w->finish_entry());
  ASSERT_TRUE(w->finish());

  const std::string zip = read_file(path());
  const std::uint32_t cd_offset = get32(zip, zip.size() - 6);
  EXPECT_EQ(get16(zip, zip.size() - 12), 2);  // entry count
  // Two cursors walk the file in step, one over the local headers from offset 0 and one over the
  // central directory.
  std::size_t local = 0, central = cd_offset;
  const std::pair<std::string, std::string> want[] = {{"dir/a.txt", a},
                                                      {"\xC3\xA9t\xC3\xA9.bin", b}};
  for (const auto& [name, content] : want) {
    SCOPED_TRACE(name);
    ASSERT_EQ(get32(zip, local), 0x04034b50u);
    ASSERT_EQ(get32(zip, central), 0x02014b50u);
    // The upper byte 3 means Unix, and that is what lets the upper half of the external attributes
    // be read as a file mode: 0x81A4 is octal 100644, a regular file with permissions 644.
    EXPECT_EQ(get16(zip, central + 4), 0x032E);        // made by
    EXPECT_EQ(get16(zip, central + 36), 0);            // internal attributes
    EXPECT_EQ(get32(zip, central + 38), 0x81A40000u);  // external attributes
    EXPECT_EQ(get32(zip, central + 42), local);        // local header offset
    EXPECT_EQ(get16(zip, central + 30), 0);            // extra
    EXPECT_EQ(get16(zip, central + 32), 0);            // comment
    const std::uint16_t flags = name.find('\xC3') != std::string::npos ? 0x0800 : 0;
    // Local and central header share version needed, flags, method, time, date, CRC, sizes.
    for (std::size_t off : {local + 4, central + 6}) {
      // The shared fields begin at offset 4 in a local header and at 6 in a central one, which has
      // the extra "made by" field in front. From there the same distances fit both.
      EXPECT_EQ(get16(zip, off), 20);
      EXPECT_EQ(get16(zip, off + 2), flags);
      EXPECT_EQ(get16(zip, off + 4), 8);
      EXPECT_EQ(get16(zip, off + 6), 0x6ABC);
      EXPECT_EQ(get16(zip, off + 8), 0x5873);
      EXPECT_EQ(get32(zip, off + 10), crc_of(content));
      // The streamed entry must show its true checksum and size in the local header too, although
      // they are known only after its data has been written.
      EXPECT_EQ(get32(zip, off + 18), content.size());
    }
    const std::uint32_t csize = get32(zip, local + 18);
    EXPECT_EQ(get32(zip, central + 20), csize);
    EXPECT_EQ(get16(zip, local + 28), 0);  // local extra
    EXPECT_EQ(zip.substr(local + 30, name.size()), name);
    // A local header has 30 fixed bytes and a central one 46, each followed by the name. For the
    // 9-byte name "dir/a.txt" the cursors advance by 39 plus the compressed size and by 55.
    local += 30 + name.size() + csize;
    central += 46 + name.size();
  }
  EXPECT_EQ(local, cd_offset);  // no data descriptors between entries
  EXPECT_EQ(central + 22, zip.size());

  auto all = read_all(path());
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ((*all)[0].second, a);
  EXPECT_TRUE((*all)[1].second == b);
}

TEST_F(ZipWriterTest, AnEmptyArchiveIsOnlyTheEndRecord) {
  auto w = make();
  ASSERT_TRUE(w->finish());
  const std::string zip = read_file(path());
  ASSERT_EQ(zip.size(), 22u);
  EXPECT_EQ(get32(zip, 0), 0x06054b50u);
  auto all = read_all(path());
  ASSERT_TRUE(all) << all.error();
  EXPECT_TRUE(all->empty());
}

TEST_F(ZipWriterTest, RefusesAnEntryPastTheSizeLimitAndCloses) {
  auto w = make(ZipLimits{.max_entry_size = 1000});
  ASSERT_TRUE(w->start_entry("big"));
  ASSERT_TRUE(w->write(bytes(std::string(600, 'a'))));
  // 600 and 401 bytes make 1001, one past the limit. The refusal is final for this writer: even
  // one more byte is refused, and so is finish().
  auto over = w->write(bytes(std::string(401, 'a')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Large file option has not been set");
  EXPECT_FALSE(w->write(bytes("x")));
  EXPECT_FALSE(w->finish());

  auto w2 = make(ZipLimits{.max_entry_size = 1000});
  // The limit counts uncompressed bytes. A thousand equal letters deflate to far fewer, yet 1000
  // is the last size accepted and 1001 is refused.
  ASSERT_TRUE(w2->add_deflated("exact", precompressed(std::string(1000, 'b'))));
  auto refused = w2->add_deflated("over", precompressed(std::string(1001, 'b')));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, ZipWriteError::Stage::write);
  EXPECT_EQ(refused.error().text, "Large file option has not been set");
}

// With the 32-bit limits lowered, the archive must carry the ZIP64 records exactly where a
// real multi-gigabyte archive would, and other readers must accept it.
TEST_F(ZipWriterTest, FarOffsetsUseZip64RecordsThatOtherReadersAccept) {
  // Each entry holds 200 random bytes, so the second one already starts past offset 100 while the
  // first stays at 0.
  auto w = make(ZipLimits{.max_offset = 100});
  const std::string content = random_bytes(200, 5);
  for (const char* name : {"first", "second", "third"})
    ASSERT_TRUE(w->add_deflated(name, precompressed(content)));
  ASSERT_TRUE(w->finish());
  const std::string zip = read_file(path());
  // Classic end record saturated where the value is beyond the limit; the locator precedes it.
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(get32(zip, end - 20), 0x07064b50u);
  EXPECT_EQ(get16(zip, end + 10), 3);  // the count still fits
  EXPECT_EQ(get32(zip, end + 16), 0xFFFFFFFFu);
  // The first entry starts at 0; the later ones start beyond the limit.
  const std::size_t z64 = get32(zip, end - 20 + 8);
  ASSERT_EQ(get32(zip, z64), 0x06064b50u);
  std::size_t central = get32(zip, z64 + 48);
  std::uint16_t needed[3], extra[3];
  for (int i = 0; i < 3; ++i) {
    needed[i] = get16(zip, central + 6);
    extra[i] = get16(zip, central + 30);
    central += 46 + get16(zip, central + 28) + extra[i];
  }
  EXPECT_EQ(needed[0], 20);
  EXPECT_EQ(extra[0], 0);
  for (int i : {1, 2}) {
    // Version 45 is the one that ZIP64 asks for. The 12 extra bytes are a 2-byte tag, a 2-byte
    // length and the 8-byte offset of the local header; the sizes still fit their classic fields
    // and add nothing.
    EXPECT_EQ(needed[i], 45);
    EXPECT_EQ(extra[i], 12);
  }

  auto all = read_all(path());
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].second, content);
  if (have_tool("unzip")) {
    auto t = run("unzip -t " + quote(path().string()));
    EXPECT_EQ(t.status, 0) << t.out;
  }
  if (have_tool(python())) {
    auto py = run(python() +
                  " -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                  "print(z.testzip(), [i.filename for i in z.infolist()])' " +
                  quote(path().string()));
    EXPECT_EQ(py.out, "None ['first', 'second', 'third']\n");
  }
}

TEST_F(ZipWriterTest, MoreThan65535EntriesGetTheZip64EndRecord) {
  // The smallest count that a 16-bit field cannot hold.
  constexpr std::size_t kCount = 65536;
  auto w = make();
  const DeflatedEntry empty = precompressed("");
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_TRUE(w->add_deflated(std::to_string(i), empty));
  ASSERT_TRUE(w->finish());
  const std::string zip = read_file(path());
  const std::size_t end = zip.size() - 22;
  EXPECT_EQ(get16(zip, end + 8), 0xFFFF);
  EXPECT_EQ(get16(zip, end + 10), 0xFFFF);
  EXPECT_NE(get32(zip, end + 16), 0xFFFFFFFFu);  // offset and size still fit
  ASSERT_EQ(get32(zip, end - 20), 0x07064b50u);

  auto reader =
      ZipReader::open(platform::File::open_read(path().string()).value_or(platform::File{}));
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->entry_count(), kCount);
  EXPECT_EQ(reader->entry(kCount - 1).name, std::to_string(kCount - 1));
  if (have_tool("unzip")) {
    auto t = run("unzip -tq " + quote(path().string()));
    EXPECT_EQ(t.status, 0) << t.out.substr(0, 500);
  }
}

TEST_F(ZipWriterTest, ExactlyTheClassicEntryLimitNeedsNoZip64Record) {
  auto w = make(ZipLimits{.max_classic_entries = 3});
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(w->add_deflated(name, precompressed(name)));
  ASSERT_TRUE(w->finish());
  const std::string zip = read_file(path());
  // Without ZIP64 records these bytes belong to the last central header, whose 47 bytes end where
  // the end record starts. Three entries with a limit of three show that the limit itself still
  // counts as fitting.
  EXPECT_NE(get32(zip, zip.size() - 22 - 20), 0x07064b50u);
  EXPECT_EQ(get16(zip, zip.size() - 12), 3);
}

}  // namespace
}  // namespace quarvel::misc
