/*
 * Parses a ZIP archive's directory and decompresses its entries piece by piece. ZipReader::open
 * comes first: it finds the end record, loads the central directory into entries_ and works out
 * boundaries_, the limits that entry data may not cross. open_entry then checks the local header
 * against them and sets up a decoder state, from which ZipEntryReader::read pulls bytes while
 * counting them and updating the CRC. The archive file is shared between the reader and its entry
 * readers. Sizes and CRCs are taken from the central directory, not from the local headers.
 */
#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/io_error.h"
#include "common/utf8.h"
#include "plugins/misc/src/zip_archive.h"

namespace quarvel::misc {

namespace {

constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kBzip2 = 12;
constexpr std::uint16_t kZstd = 93;
// In the method field this value marks an AES-encrypted entry rather than a way of compressing, so
// open_entry answers it with the password error.
constexpr std::uint16_t kAes = 99;
// The most compressed input that one refill reads, which bounds the input buffer whatever the
// entry's size.
constexpr std::size_t kChunk = 256 * 1024;

std::string invalid(std::string_view reason) {
  return "invalid Zip archive: " + std::string(reason);
}
std::string unsupported(std::string_view reason) {
  return "unsupported Zip archive: " + std::string(reason);
}

// ZIP fields are little-endian and not aligned, so the rd functions assemble them byte by byte.
// The caller must have checked that enough bytes are there.
std::uint16_t rd16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t rd32(const unsigned char* p) {
  // The casts come before the shifts: a byte of 0x80 or more shifted left by 24 would not fit a
  // signed int. The bytes 50 4B 05 06 give 0x06054b50.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t rd64(const unsigned char* p) {
  return static_cast<std::uint64_t>(rd32(p)) | (static_cast<std::uint64_t>(rd32(p + 4)) << 32);
}

// Splits the code point into groups of six bits behind a length-marking first byte. U+2591 takes
// the three-byte branch and becomes E2 96 91.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The upper half of code page 437.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

}  // namespace

std::string cp437_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The loop variable is unsigned because a plain char may be negative, which would break the
  // table index. Byte 0x80 picks the first table entry, U+00C7, and comes out as C3 87; bytes
  // below 0x80 pass unchanged.
  for (unsigned char c : bytes)
    append_utf8(out, c < 0x80 ? char32_t{c} : char32_t{kCp437High[c - 0x80]});
  return out;
}

// "a/./b/../c" gives {a, c}, while "a/../../b" is refused. Names such as "." or "a/.." give an
// empty list, which is not the same as nullopt: the caller has to expect a result without
// components.
std::optional<std::vector<std::string>> safe_relative_components(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // This also covers UNC names, since they begin with two separators.
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return std::nullopt;
  // The colon alone decides, so "C:x", which is relative to a drive's current directory, is
  // refused like "C:\x".
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // After a trailing separator start equals the size; the part is then empty and skipped, and the
  // next start lies beyond the size, which ends the loop. Doubled separators also just give empty
  // parts.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      // Checked at the moment of climbing, so "../a" is refused even though later components would
      // lead down again.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return parts;
}

// ---------------------------------------------------------------------------------------------
// ZipReader

struct ZipReader::File {
  // Offset reads leave the handle's position alone, so sharing one handle is harmless.
  mutable platform::File handle;
  std::uint64_t size = 0;
  // Reads exactly `count` bytes at `offset`; errors as I/O texts.
  std::expected<void, std::string> read_at(std::uint64_t offset, void* out,
                                           std::size_t count) const {
    auto p = static_cast<unsigned char*>(out);
    // One read may deliver less than asked, so the loop goes on until the count is met. A read of
    // zero bytes means the file ended too early.
    while (count > 0) {
      const auto n = handle.read_at(offset, p, count);
      if (!n) return std::unexpected(common::io_error_text(n.error()));
      if (*n == 0) return std::unexpected("failed to fill whole buffer");
      p += *n;
      offset += *n;
      count -= *n;
    }
    return {};
  }
};

ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

// Works backwards from the end of the file: end record, optional ZIP64 record, central directory,
// then the check that entries do not overlap. A failure at any step returns an error and the
// half-built reader is dropped, together with the file it took over.
std::expected<ZipReader, std::string> ZipReader::open(platform::File archive) {
  ZipReader reader;
  reader.file_ = std::make_shared<File>();
  reader.file_->handle = std::move(archive);
  File& file = *reader.file_;
  const auto info = file.handle.info();
  if (!info) return std::unexpected(common::io_error_text(info.error()));
  file.size = info->size;

  // The end record sits in the last 22 bytes plus at most a 65,535-byte comment.
  const std::uint64_t tail_size = std::min<std::uint64_t>(file.size, 22 + 0xFFFF);
  if (tail_size < 22) return std::unexpected(invalid("Invalid zip header"));
  std::vector<unsigned char> tail(tail_size);
  const std::uint64_t tail_start = file.size - tail_size;
  if (auto ok = file.read_at(tail_start, tail.data(), tail.size()); !ok)
    return std::unexpected(ok.error());
  std::optional<std::size_t> end_at;
  // Scans backwards so that the last matching record wins. The condition tests before it
  // decrements, hence the extra 1: a tail of 100 bytes is tried from index 78 down to 0.
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    // The signature could also occur by chance, so the comment length must fit as well: with a
    // 5-byte comment the record needs 27 bytes from i. Bytes left over after the comment are
    // tolerated.
    if (rd32(&tail[i]) == 0x06054b50 && i + 22 + rd16(&tail[i + 20]) <= tail.size()) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return std::unexpected(invalid("Could not find central directory end"));
  const unsigned char* end = &tail[*end_at];
  const std::uint64_t end_offset = tail_start + *end_at;
  if (rd16(end + 4) != 0 || rd16(end + 6) != 0)
    return std::unexpected(unsupported("Support for multi-disk files is not implemented"));
  std::uint64_t count = rd16(end + 10);
  std::uint64_t cd_size = rd32(end + 12);
  std::uint64_t cd_offset = rd32(end + 16);
  // The central directory is taken to end exactly where the end record begins; with ZIP64 this
  // moves to the 64-bit record.
  std::uint64_t cd_end_expected = end_offset;

  // A ZIP64 locator right before the classic record points at the 64-bit end record.
  if (end_offset >= 20) {
    unsigned char loc[20];
    if (auto ok = file.read_at(end_offset - 20, loc, sizeof loc); !ok)
      return std::unexpected(ok.error());
    if (rd32(loc) == 0x07064b50) {
      const std::uint64_t z64 = rd64(loc + 8);
      unsigned char rec[56];
      // The first comparison guards the subtraction, which would wrap around for an offset beyond
      // the file.
      if (z64 > file.size || file.size - z64 < sizeof rec)
        return std::unexpected(invalid("Invalid ZIP64 end of central directory locator"));
      if (auto ok = file.read_at(z64, rec, sizeof rec); !ok) return std::unexpected(ok.error());
      if (rd32(rec) != 0x06064b50)
        return std::unexpected(invalid("Invalid ZIP64 end of central directory record"));
      // Once a locator is found, the 64-bit record replaces all three values, whether or not the
      // classic ones were saturated.
      count = rd64(rec + 32);
      cd_size = rd64(rec + 40);
      cd_offset = rd64(rec + 48);
      cd_end_expected = z64;
    }
  }
  // Data prepended to the archive (a self-extracting stub) shifts every offset alike.
  if (cd_size > cd_end_expected)
    return std::unexpected(invalid("Invalid central directory size or offset"));
  const std::uint64_t cd_start = cd_end_expected - cd_size;
  if (cd_start < cd_offset)
    return std::unexpected(invalid("Invalid central directory size or offset"));
  // If the directory must end at 1000 and is 100 bytes long, it starts at 900. A recorded offset
  // of 700 then means that 200 bytes were put in front, and 200 is added to the entry offsets
  // below.
  const std::uint64_t shift = cd_start - cd_offset;
  // Keeps a forged count from driving the reserve below: a directory of 460 bytes can hold at most
  // 10 entries.
  if (count > cd_size / 46)  // every central header takes at least 46 bytes
    return std::unexpected(invalid("Invalid central directory size or offset"));

  // The size was checked against the directory's end, which lies inside the file, so this
  // allocation cannot exceed the archive's own length.
  std::vector<unsigned char> cd(cd_size);
  if (cd_size > 0)
    if (auto ok = file.read_at(cd_start, cd.data(), cd.size()); !ok)
      return std::unexpected(ok.error());
  reader.entries_.reserve(count);
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // pos never passes cd.size(), because the length check below runs before each advance; the
    // subtraction therefore cannot wrap.
    if (cd.size() - pos < 46 || rd32(&cd[pos]) != 0x02014b50)
      return std::unexpected(invalid("Invalid Central Directory header"));
    const unsigned char* h = &cd[pos];
    const std::size_t name_len = rd16(h + 28), extra_len = rd16(h + 30), comment_len = rd16(h + 32);
    if (cd.size() - pos - 46 < name_len + extra_len + comment_len)
      return std::unexpected(invalid("Invalid Central Directory header"));
    ZipEntryInfo e;
    e.flags = rd16(h + 8);
    e.method = rd16(h + 10);
    e.crc = rd32(h + 16);
    e.compressed_size = rd32(h + 20);
    e.size = rd32(h + 24);
    e.local_offset = rd32(h + 42);
    e.stored_name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    // ZIP64 extended information: only the fields whose classic value is saturated, in order.
    const unsigned char* extra = h + 46 + name_len;
    std::size_t x = 0;
    while (x + 4 <= extra_len) {
      const std::uint16_t id = rd16(extra + x), len = rd16(extra + x + 2);
      // A malformed extra record ends the scan without an error, and the values read so far stand.
      if (x + 4 + len > extra_len) break;
      if (id == 1) {
        const unsigned char* f = extra + x + 4;
        std::size_t left = len;
        // Replaces a field by the next 8 bytes only when its 32-bit value is saturated. If just
        // the size is 0xFFFFFFFF, an 8-byte record fills it and the other two stay as they are.
        // The order of the calls below is the order of the format and must not change.
        auto take = [&](std::uint64_t& field) -> bool {
          if (field != 0xFFFFFFFFu) return true;
          if (left < 8) return false;
          field = rd64(f);
          f += 8;
          left -= 8;
          return true;
        };
        if (!take(e.size) || !take(e.compressed_size) || !take(e.local_offset))
          return std::unexpected(invalid("ZIP64 extra field is too short"));
      }
      x += 4 + len;
    }
    e.name = (e.flags & 0x0800) ? common::utf8_lossy(e.stored_name) : cp437_to_utf8(e.stored_name);
    // Tested before the addition, since a ZIP64 offset can be large enough to wrap when shifted.
    if (e.local_offset > std::numeric_limits<std::uint64_t>::max() - shift)
      return std::unexpected(invalid("Invalid local header offset"));
    e.local_offset += shift;
    reader.entries_.push_back(std::move(e));
    pos += 46 + name_len + extra_len + comment_len;
  }

  // Each entry must own its stretch of the archive. Headers that share data let a small
  // archive expand without bound, every copy passing its CRC check.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // local header start, least end
  spans.reserve(reader.entries_.size());
  for (const auto& e : reader.entries_) {
    if (e.compressed_size > std::numeric_limits<std::uint64_t>::max() - 30 - e.local_offset)
      return std::unexpected(invalid("Invalid local header offset"));
    // The name and extra lengths of the local header are not known yet, so this is the smallest
    // possible end: the 30 fixed bytes plus the data. open_entry repeats the test with the exact
    // start.
    spans.emplace_back(e.local_offset, e.local_offset + 30 + e.compressed_size);
  }
  // The central directory may list entries in another order than they lie in the file. Once
  // sorted, neighbours suffice for the test, and two entries with the same offset always collide.
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::uint64_t next = i + 1 < spans.size() ? spans[i + 1].first : cd_start;
    if (spans[i].second > next) return std::unexpected(invalid("Overlapping entries"));
    reader.boundaries_.push_back(spans[i].first);
  }
  // Ends the ascending list that open_entry searches, giving the last entry a limit too.
  reader.boundaries_.push_back(cd_start);
  return reader;
}

// ---------------------------------------------------------------------------------------------
// ZipEntryReader

struct ZipEntryReader::State {
  // Shared ownership lets an entry reader go on working after its ZipReader is gone.
  std::shared_ptr<const ZipReader::File> file;
  std::uint16_t method = 0;
  std::uint32_t expected_crc = 0;
  std::uint32_t crc = 0;
  std::uint64_t declared_size = 0;
  std::uint64_t produced = 0;
  std::uint64_t next = 0;       // next compressed byte to read
  std::uint64_t remaining = 0;  // compressed bytes not yet read
  std::vector<unsigned char> in;
  std::size_t in_pos = 0;
  // Set when the decoder reaches the end of the data; the size and CRC checks are still to come.
  bool ended = false;
  bool verified = false;
  // zlib and bzip2 keep a pointer back to their stream struct, so it must stay at one address.
  // Moving a ZipEntryReader moves only the pointer to this state.
  z_stream inflate{};
  bool inflate_live = false;
  bz_stream bzip{};
  bool bzip_live = false;
  ZSTD_DStream* zstd = nullptr;
  // The last result of ZSTD_decompressStream; 0 means that a frame was completely decoded and
  // flushed.
  std::size_t zstd_last = 0;

  ~State() {
    // The flags make sure that only initialised decoders are ended, also when open_entry gives up
    // halfway.
    if (inflate_live) inflateEnd(&inflate);
    if (bzip_live) BZ2_bzDecompressEnd(&bzip);
    if (zstd) ZSTD_freeDStream(zstd);
  }

  // Makes compressed input available; false when all of it has been consumed.
  [[nodiscard]] std::expected<bool, std::string> refill() {
    if (in_pos < in.size()) return true;
    if (remaining == 0) return false;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk));
    in.resize(n);
    if (auto ok = file->read_at(next, in.data(), n); !ok) return std::unexpected(ok.error());
    in_pos = 0;
    next += n;
    remaining -= n;
    return true;
  }

  // Returns as soon as there is some output, and otherwise loops for more input. A result of 0
  // comes only with ended set. The caller must pass a non-empty buffer, or no progress would be
  // possible.
  std::expected<std::size_t, std::string> decode(std::span<unsigned char> out) {
    while (true) {
      auto more = refill();
      if (!more) return std::unexpected(more.error());
      const unsigned char* src = in.data() + in_pos;
      const std::size_t avail = in.size() - in_pos;
      switch (method) {
        case kStored: {
          // Stored data has no end mark of its own, so it ends when the compressed bytes run out.
          if (!*more) {
            ended = true;
            return 0;
          }
          const std::size_t n = std::min(avail, out.size());
          std::memcpy(out.data(), src, n);
          in_pos += n;
          return n;
        }
        case kDeflate: {
          inflate.next_in = const_cast<Bytef*>(src);
          inflate.avail_in = static_cast<uInt>(avail);
          inflate.next_out = out.data();
          // zlib counts in a 32-bit type, so a larger buffer is offered in part; the same cap is
          // used below to work out how much was produced.
          inflate.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
          // Called even without new input, since the decoder may still hold output that did not
          // fit before.
          const int rc = ::inflate(&inflate, Z_NO_FLUSH);
          in_pos += avail - inflate.avail_in;
          const std::size_t produced =
              std::min<std::size_t>(out.size(), 1u << 30) - inflate.avail_out;
          if (rc == Z_STREAM_END) {
            ended = true;
            return produced;
          }
          if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT)
            return std::unexpected("corrupt deflate stream");
          if (rc == Z_MEM_ERROR) return std::unexpected("out of memory");
          // A buffer error is not fatal: it only says that no progress was possible. With input
          // left the loop refills; without any, the stream was cut short.
          if (produced > 0) return produced;
          if (!*more) return std::unexpected("unexpected end of compressed data");
          break;
        }
        case kBzip2: {
          bzip.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(src));
          bzip.avail_in = static_cast<unsigned>(avail);
          bzip.next_out = reinterpret_cast<char*>(out.data());
          bzip.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1u << 30));
          const int rc = BZ2_bzDecompress(&bzip);
          in_pos += avail - bzip.avail_in;
          const std::size_t produced = std::min<std::size_t>(out.size(), 1u << 30) - bzip.avail_out;
          // Decoding stops at the end of the first bzip2 stream, whatever compressed bytes remain.
          if (rc == BZ_STREAM_END) {
            ended = true;
            return produced;
          }
          if (rc != BZ_OK) return std::unexpected("corrupt bzip2 stream");
          if (produced > 0) return produced;
          if (!*more) return std::unexpected("unexpected end of compressed data");
          break;
        }
        case kZstd: {
          // Unlike the two cases above, the end is decided by the input running out, so several
          // zstd frames in a row decode as one entry. Running out in the middle of a frame is an
          // error.
          if (!*more) {
            if (zstd_last != 0) return std::unexpected("unexpected end of compressed data");
            ended = true;
            return 0;
          }
          ZSTD_inBuffer zin{src, avail, 0};
          ZSTD_outBuffer zout{out.data(), out.size(), 0};
          const std::size_t rc = ZSTD_decompressStream(zstd, &zout, &zin);
          if (ZSTD_isError(rc))
            return std::unexpected(std::string("corrupt zstd stream: ") + ZSTD_getErrorName(rc));
          in_pos += zin.pos;
          zstd_last = rc;
          if (zout.pos > 0) return zout.pos;
          break;
        }
        default:
          return std::unexpected(unsupported("Compression method not supported"));
      }
    }
  }
};

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr needs its destructor. A moved-from
// reader has no state and must not be read.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

std::expected<std::size_t, std::string> ZipEntryReader::read(std::span<unsigned char> out) {
  State& s = *state_;
  // This 0 says nothing about the end or the checksum; pass a non-empty buffer to learn those.
  if (out.empty()) return 0;
  // One byte beyond the declared size is enough to know the entry lies about it; nothing past
  // that size is ever handed out.
  if (const std::uint64_t left = s.declared_size - s.produced; left < out.size())
    out = out.first(static_cast<std::size_t>(left) + 1);
  // With 10 bytes declared and 10 produced, the buffer has been cut to one byte. If that byte gets
  // filled, the total of 11 gives the error below; if the stream ends instead, the checks follow.
  while (!s.ended) {
    auto n = s.decode(out);
    if (!n) return n;
    if (*n > 0) {
      s.produced += *n;
      if (s.produced > s.declared_size)
        return std::unexpected("Entry data is larger than its declared size");
      s.crc = static_cast<std::uint32_t>(::crc32(s.crc, out.data(), static_cast<uInt>(*n)));
      return n;
    }
  }
  // The last bytes may arrive together with ended and are handed out first, so these checks run on
  // a later call. A caller must read until 0 to know that the entry is intact. A failed check
  // leaves verified unset, so further reads fail again.
  if (!s.verified) {
    if (s.produced != s.declared_size)
      return std::unexpected("Entry data is smaller than its declared size");
    if (s.crc != s.expected_crc) return std::unexpected("Invalid checksum");
    s.verified = true;
  }
  return 0;
}

std::expected<ZipEntryReader, std::string> ZipReader::open_entry(std::size_t index) const {
  // at() throws for an index out of range, unlike entry(), which does not check.
  const ZipEntryInfo& e = entries_.at(index);
  // Bit 0 marks an encrypted entry and bit 6 strong encryption. This test comes before the method
  // test so that AES entries report the password error, not an unsupported method.
  if ((e.flags & 0x0001) || (e.flags & 0x0040) || e.method == kAes)
    return std::unexpected(unsupported("Password required to decrypt file"));
  if (e.method != kStored && e.method != kDeflate && e.method != kBzip2 && e.method != kZstd)
    return std::unexpected(unsupported("Compression method not supported"));
  unsigned char local[30];
  if (e.local_offset > file_->size || file_->size - e.local_offset < sizeof local)
    return std::unexpected(invalid("Invalid local file header"));
  if (auto ok = file_->read_at(e.local_offset, local, sizeof local); !ok)
    return std::unexpected(ok.error());
  if (rd32(local) != 0x04034b50) return std::unexpected(invalid("Invalid local file header"));
  // The local header's lengths may differ from those in the central directory, so they are read
  // from here. An entry at 200 with a 5-byte name and 28 extra bytes has its data at 263.
  const std::uint64_t data_start = e.local_offset + 30 + rd16(local + 26) + rd16(local + 28);
  if (data_start > file_->size || file_->size - data_start < e.compressed_size)
    return std::unexpected(invalid("Entry data extends past the end of the archive"));
  // The local header's own name and extra field count too: the data must still end before
  // the next entry's header or the central directory.
  const auto next = std::upper_bound(boundaries_.begin(), boundaries_.end(), e.local_offset);
  // Take boundaries 0, 150 and 400 and an entry at 0 with 120 compressed bytes. open accepted it,
  // as 0 + 30 + 120 is 150, but a 10-byte name moves the data to 40 and its end to 160, so it is
  // refused here.
  if (next != boundaries_.end() && data_start + e.compressed_size > *next)
    return std::unexpected(invalid("Overlapping entries"));

  auto state = std::make_unique<ZipEntryReader::State>();
  state->file = file_;
  state->method = e.method;
  state->expected_crc = e.crc;
  state->declared_size = e.size;
  state->next = data_start;
  state->remaining = e.compressed_size;
  switch (e.method) {
    case kDeflate:
      // Negative window bits select raw deflate with a 32 KB window; ZIP data carries no zlib
      // header or trailer.
      if (inflateInit2(&state->inflate, -15) != Z_OK) return std::unexpected("out of memory");
      // Set only after the initialisation succeeded, because the destructor relies on it.
      state->inflate_live = true;
      break;
    case kBzip2:
      if (BZ2_bzDecompressInit(&state->bzip, 0, 0) != BZ_OK)
        return std::unexpected("out of memory");
      state->bzip_live = true;
      break;
    case kZstd:
      state->zstd = ZSTD_createDStream();
      if (!state->zstd) return std::unexpected("out of memory");
      ZSTD_initDStream(state->zstd);
      break;
    default:
      break;
  }
  return ZipEntryReader(std::move(state));
}

}  // namespace quarvel::misc
