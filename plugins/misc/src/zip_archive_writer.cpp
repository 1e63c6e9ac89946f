/*
 * Builds a ZIP archive front to back: every entry is a local header followed by raw deflate data,
 * and a central directory made from the remembered entries comes last. An entry arrives either
 * already compressed in one call, or as a stream that is started, fed in pieces and finished,
 * after which its header is patched. Both routes append through one buffer, while a running offset
 * counts the bytes accepted, written out or not. Only the final finish step writes the directory,
 * and a write error or an exceeded size limit closes the writer, so later calls are refused.
 */
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "common/io_error.h"
#include "plugins/misc/src/zip_archive.h"

namespace quarvel::misc {

namespace {

constexpr std::uint16_t kVersionMadeBy = 0x032E;            // UNIX host, format 4.6
constexpr std::uint32_t kExternalAttributes = 0x81A40000u;  // regular file, rw-r--r--
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr const char* kLargeFile = "Large file option has not been set";
constexpr std::size_t kBufferSize = 1 << 20;

// Bytes are pushed lowest first by shifting, so the output is little-endian on any host: 0x1234
// becomes 34 12.
void le16(std::vector<unsigned char>& out, std::uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}
void le32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void le64(std::vector<unsigned char>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

bool has_high_byte(std::string_view name) {
  // The loop variable is unsigned on purpose: as a signed char, a byte above 0x7F would be
  // negative and fail the comparison.
  for (unsigned char c : name)
    if (c > 0x7F) return true;
  return false;
}

// Takes the CRC so far and returns it extended by the bytes, so a stream can be summed piece by
// piece starting from 0. Empty input returns the value unchanged.
std::uint32_t crc_of(std::uint32_t crc, std::span<const unsigned char> bytes) {
  // zlib takes a 32-bit length; feed large spans in pieces.
  while (!bytes.empty()) {
    auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), n));
    bytes = bytes.subspan(n);
  }
  return crc;
}

}  // namespace

std::string os_error_text(int code) {
  return common::io_error_text(std::error_code(code, std::system_category()));
}

// Packs the moment into the two 16-bit DOS fields as it stands, with no time zone applied. For
// 2024-03-15 13:45:30 the time is 13<<11 | 45<<5 | 15 = 0x6DAF and the date is 44<<9 | 3<<5 | 15 =
// 0x586F. Seconds are halved, so odd ones round down.
DosDateTime to_dos_datetime(std::chrono::system_clock::time_point moment) {
  using namespace std::chrono;
  // Rounding down rather than towards zero keeps the time of day non-negative for moments before
  // 1970.
  const auto second = floor<seconds>(moment);
  const auto day = floor<days>(second);
  const year_month_day date(day);
  const hh_mm_ss time(second - day);
  const int year = static_cast<int>(date.year());
  // Seven bits hold the year counted from 1980, so 2107 is the last that fits. Anything outside
  // becomes midnight on 1 January 1980.
  if (year < 1980 || year > 2107) return {0, (1 << 5) | 1};
  DosDateTime out;
  out.time = static_cast<std::uint16_t>(
      (time.hours().count() << 11) | (time.minutes().count() << 5) | (time.seconds().count() / 2));
  out.date =
      static_cast<std::uint16_t>(((year - 1980) << 9) | (static_cast<unsigned>(date.month()) << 5) |
                                 static_cast<unsigned>(date.day()));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Deflater

struct Deflater::State {
  // Zeroed fields make zlib use its default allocator. zlib also ties its internal state to this
  // object's address, which the heap allocation keeps fixed.
  z_stream stream{};
};

Deflater::Deflater() : state_(std::make_unique<State>()) {
  // Negative window bits ask for raw deflate without the zlib header and checksum, which is the
  // form a ZIP entry holds.
  if (deflateInit2(&state_->stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
}

Deflater::~Deflater() {
  deflateEnd(&state_->stream);
}

// Appends the compressed form of the input to out, leaving what is already there untouched.
// Without Z_FINISH, zlib may hold back output until a later call.
void Deflater::run(std::span<const unsigned char> input, int flush,
                   std::vector<unsigned char>& out) {
  z_stream& z = state_->stream;
  // Input is handed over in pieces that fit zlib's 32-bit counters.
  do {
    const std::size_t piece = std::min<std::size_t>(input.size(), 1u << 30);
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(piece);
    // Only the last piece carries the caller's flush mode. With 2.5 GiB and Z_FINISH, two 1 GiB
    // pieces go in with Z_NO_FLUSH and the final half with Z_FINISH; finishing earlier would end
    // the stream too soon.
    const int mode = piece == input.size() ? flush : Z_NO_FLUSH;
    int rc;
    // Repeats while the output space was used up, input remains, or a finishing stream has not
    // reported its end. A full output area may mean that more is waiting inside zlib.
    do {
      if (out.capacity() - out.size() < 4096) out.reserve(out.capacity() * 2 + 65536);
      const std::size_t before = out.size();
      const std::size_t room = out.capacity() - before;
      // The vector is stretched over its spare capacity so deflate can write into it, then cut
      // back to what was produced. From empty with 65536 bytes of room, 10000 bytes of output
      // leave avail_out at 55536 and the size at 10000.
      out.resize(out.capacity());
      z.next_out = out.data() + before;
      z.avail_out = static_cast<uInt>(std::min<std::size_t>(room, 1u << 30));
      rc = deflate(&z, mode);
      out.resize(before + (std::min<std::size_t>(room, 1u << 30) - z.avail_out));
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
    } while (z.avail_out == 0 || (mode == Z_FINISH && rc != Z_STREAM_END) || z.avail_in != 0);
    input = input.subspan(piece);
  } while (!input.empty());
  // Resetting after the end of a stream makes the same object ready for the next entry without a
  // new allocation.
  if (flush == Z_FINISH) deflateReset(&z);
}

void Deflater::compress_all(std::span<const unsigned char> input, std::vector<unsigned char>& out) {
  // Reserving zlib's upper bound first spares the loop in run from growing the vector repeatedly.
  out.reserve(out.size() + deflateBound(&state_->stream, static_cast<uLong>(input.size())));
  run(input, Z_FINISH, out);
}

void Deflater::feed(std::span<const unsigned char> input, std::vector<unsigned char>& out) {
  if (!input.empty()) run(input, Z_NO_FLUSH, out);
}

void Deflater::finish(std::vector<unsigned char>& out) {
  run({}, Z_FINISH, out);
}

// ---------------------------------------------------------------------------------------------
// ZipWriter

ZipWriter::ZipWriter(platform::File file, DosDateTime stamp, ZipLimits limits)
    : file_(std::move(file)), stamp_(stamp), limits_(limits) {
  buffer_.reserve(kBufferSize);
}

// Closing here does not finish the archive: without an earlier successful finish(), buffered bytes
// are dropped and no central directory is written.
ZipWriter::~ZipWriter() {
  close();
}

void ZipWriter::close() {
  (void)file_.close();
  closed_ = true;
}

// Closes the writer and hands the text back, so an error return can do both in one expression. The
// close result is ignored in favour of the first error.
std::string ZipWriter::fail(std::string text) {
  close();
  return text;
}

std::expected<void, std::string> ZipWriter::flush() {
  if (auto ec = file_.write_all(buffer_.data(), buffer_.size()))
    return std::unexpected(common::io_error_text(ec));
  buffer_.clear();
  return {};
}

// Appends to the buffer, writing it out first when the new bytes would not fit. With 1000000 bytes
// held and 100000 arriving, the sum passes 1048576, so the old bytes go out and the new ones wait.
// offset_ advances only on success.
std::expected<void, std::string> ZipWriter::put(const void* data, std::size_t size) {
  auto bytes = static_cast<const unsigned char*>(data);
  if (buffer_.size() + size > kBufferSize) {
    if (auto ok = flush(); !ok) return ok;
    if (size >= kBufferSize) {
      // Large blocks go straight to the file.
      buffer_.assign(bytes, bytes + size);
      auto ok = flush();
      buffer_.reserve(kBufferSize);
      if (!ok) return ok;
      offset_ += size;
      return {};
    }
  }
  buffer_.insert(buffer_.end(), bytes, bytes + size);
  offset_ += size;
  return {};
}

// Records the entry's flags, offset and version for the central directory as well as writing the
// header, so it must run before the entry's data is put.
std::expected<void, std::string> ZipWriter::write_local_header(Central& entry) {
  entry.flags = has_high_byte(entry.name) ? kUtf8Flag : 0;
  entry.offset = offset_;
  // An offset above the limit needs a ZIP64 field in the central directory, which readers support
  // from version 4.5; plain deflate needs 2.0.
  entry.version_needed = offset_ > limits_.max_offset ? 45 : 20;
  std::vector<unsigned char> header;
  header.reserve(30 + entry.name.size());
  le32(header, 0x04034b50);
  le16(header, entry.version_needed);
  le16(header, entry.flags);
  le16(header, kDeflate);
  le16(header, stamp_.time);
  le16(header, stamp_.date);
  le32(header, entry.crc);
  le32(header, static_cast<std::uint32_t>(entry.compressed));
  le32(header, static_cast<std::uint32_t>(entry.size));
  le16(header, static_cast<std::uint16_t>(entry.name.size()));
  le16(header, 0);
  header.insert(header.end(), entry.name.begin(), entry.name.end());
  return put(header.data(), header.size());
}

// The CRC and uncompressed size are taken from the caller as given. The entry joins the directory
// list only once header and data are both accepted.
std::expected<void, ZipWriteError> ZipWriter::add_deflated(std::string_view name,
                                                           const DeflatedEntry& entry) {
  using Stage = ZipWriteError::Stage;
  if (closed_ || streaming_)
    return std::unexpected(ZipWriteError{Stage::start, "the archive writer is closed"});
  if (name.size() > 0xFFFF)
    return std::unexpected(ZipWriteError{Stage::start, "file name too long"});
  // Exceeding the limit closes the whole archive, whereas an overlong name is refused with the
  // writer still usable.
  if (entry.size > limits_.max_entry_size || entry.data.size() > limits_.max_entry_size)
    return std::unexpected(ZipWriteError{Stage::write, fail(kLargeFile)});
  Central central{std::string(name), 0, 20, entry.crc, entry.data.size(), entry.size, 0};
  if (auto ok = write_local_header(central); !ok)
    return std::unexpected(ZipWriteError{Stage::start, fail(ok.error())});
  if (auto ok = put(entry.data.data(), entry.data.size()); !ok)
    return std::unexpected(ZipWriteError{Stage::write, fail(ok.error())});
  entries_.push_back(std::move(central));
  return {};
}

std::expected<void, std::string> ZipWriter::start_entry(std::string_view name) {
  if (closed_ || streaming_) return std::unexpected("the archive writer is closed");
  if (name.size() > 0xFFFF) return std::unexpected("file name too long");
  // CRC and sizes are unknown until the stream ends, so the header goes out with zeros for
  // finish_entry() to replace.
  Central central{std::string(name), 0, 20, 0, 0, 0, 0};
  if (auto ok = write_local_header(central); !ok) return std::unexpected(fail(ok.error()));
  entries_.push_back(std::move(central));
  streaming_ = true;
  stream_size_ = 0;
  stream_crc_ = 0;
  // Taken after the header is put, so the later difference from offset_ covers compressed data
  // alone.
  stream_data_start_ = offset_;
  stream_out_.clear();
  return {};
}

std::expected<void, std::string> ZipWriter::write(std::span<const unsigned char> bytes) {
  if (closed_ || !streaming_) return std::unexpected("the archive writer is closed");
  // The limit is checked against uncompressed bytes before any of them is compressed.
  if (stream_size_ + bytes.size() > limits_.max_entry_size)
    return std::unexpected(fail(kLargeFile));
  stream_size_ += bytes.size();
  stream_crc_ = crc_of(stream_crc_, bytes);
  stream_deflater_.feed(bytes, stream_out_);
  // Compressed output gathers here until there is a full buffer's worth, which avoids many tiny
  // puts.
  if (stream_out_.size() >= kBufferSize) {
    if (auto ok = put(stream_out_.data(), stream_out_.size()); !ok)
      return std::unexpected(fail(ok.error()));
    stream_out_.clear();
  }
  return {};
}

std::expected<void, std::string> ZipWriter::finish_entry() {
  if (closed_ || !streaming_) return std::unexpected("the archive writer is closed");
  streaming_ = false;
  stream_deflater_.finish(stream_out_);
  if (auto ok = put(stream_out_.data(), stream_out_.size()); !ok)
    return std::unexpected(fail(ok.error()));
  stream_out_.clear();
  Central& central = entries_.back();
  central.crc = stream_crc_;
  central.size = stream_size_;
  // Works even while bytes are still buffered, because offset_ counts them too.
  central.compressed = offset_ - stream_data_start_;
  // Deflate can grow incompressible data past the 32-bit size field.
  if (central.compressed > limits_.max_entry_size) return std::unexpected(fail(kLargeFile));
  // The header may still be in the buffer, and the patch below writes at a file position, so the
  // header has to reach the file first.
  if (auto ok = flush(); !ok) return std::unexpected(fail(ok.error()));
  std::vector<unsigned char> patch;
  le32(patch, central.crc);
  le32(patch, static_cast<std::uint32_t>(central.compressed));
  le32(patch, static_cast<std::uint32_t>(central.size));
  // The CRC starts 14 bytes into the header, after the signature (4) and five 16-bit fields (10).
  // The 12 patched bytes cover CRC, compressed size and size.
  if (auto ec = file_.write_all_at(central.offset + 14, patch.data(), patch.size()))
    return std::unexpected(fail(common::io_error_text(ec)));
  return {};
}

// Ends an open stream, then writes the central directory and the end records. An archive without
// entries gets just the end record with zero counts, unless the limits call for ZIP64.
std::expected<void, std::string> ZipWriter::finish() {
  if (closed_) return std::unexpected("the archive writer is closed");
  if (streaming_)
    if (auto ok = finish_entry(); !ok) return ok;
  const std::uint64_t cd_start = offset_;
  std::vector<unsigned char> record;
  for (const Central& e : entries_) {
    record.clear();
    const bool uses_zip64 = e.offset > limits_.max_offset;
    le32(record, 0x02014b50);
    le16(record, kVersionMadeBy);
    le16(record, e.version_needed);
    le16(record, e.flags);
    le16(record, kDeflate);
    le16(record, stamp_.time);
    le16(record, stamp_.date);
    le32(record, e.crc);
    le32(record, static_cast<std::uint32_t>(e.compressed));
    le32(record, static_cast<std::uint32_t>(e.size));
    le16(record, static_cast<std::uint16_t>(e.name.size()));
    // The extra field is 12 bytes: a 2-byte id, a 2-byte length and the 8-byte offset. Sizes need
    // no such field, as they are held to max_entry_size.
    le16(record, uses_zip64 ? 12 : 0);
    le16(record, 0);  // comment
    le16(record, 0);  // disk
    le16(record, 0);  // internal attributes
    le32(record, kExternalAttributes);
    // All ones tells the reader to take the offset from the extra field.
    le32(record, uses_zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.offset));
    record.insert(record.end(), e.name.begin(), e.name.end());
    if (uses_zip64) {
      le16(record, 1);
      le16(record, 8);
      le64(record, e.offset);
    }
    if (auto ok = put(record.data(), record.size()); !ok) return std::unexpected(fail(ok.error()));
  }
  const std::uint64_t cd_size = offset_ - cd_start;
  const std::uint64_t count = entries_.size();
  const bool many = count > limits_.max_classic_entries;
  const bool far_start = cd_start > limits_.max_offset;
  const bool big = cd_size > limits_.max_offset;
  record.clear();
  if (many || far_start || big) {
    // Noted before the record is put, because the locator that follows must point back to where
    // this record begins.
    const std::uint64_t zip64_end = offset_;
    le32(record, 0x06064b50);
    // Counts the bytes after this field: two 16-bit, two 32-bit and four 64-bit values make 4 + 8
    // + 32 = 44.
    le64(record, 44);
    le16(record, kVersionMadeBy);
    le16(record, 45);
    le32(record, 0);
    le32(record, 0);
    le64(record, count);
    le64(record, count);
    le64(record, cd_size);
    le64(record, cd_start);
    le32(record, 0x07064b50);
    le32(record, 0);
    le64(record, zip64_end);
    le32(record, 1);
  }
  le32(record, 0x06054b50);
  le16(record, 0);
  le16(record, 0);
  // Each field that passed its limit holds all ones, sending readers to the ZIP64 record; the
  // others keep their real values.
  le16(record, many ? 0xFFFF : static_cast<std::uint16_t>(count));
  le16(record, many ? 0xFFFF : static_cast<std::uint16_t>(count));
  le32(record, big ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_size));
  le32(record, far_start ? 0xFFFFFFFFu : static_cast<std::uint32_t>(cd_start));
  le16(record, 0);
  if (auto ok = put(record.data(), record.size()); !ok) return std::unexpected(fail(ok.error()));
  if (auto ok = flush(); !ok) return std::unexpected(fail(ok.error()));
  // Set before the file is closed, so the writer refuses further calls even if closing reports an
  // error.
  closed_ = true;
  if (auto ec = file_.close()) return std::unexpected(common::io_error_text(ec));
  return {};
}

}  // namespace quarvel::misc
