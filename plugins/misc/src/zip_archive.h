#pragma once

// The ZIP container: a writer that produces deflate entries with fixed header values, and a
// reader for stored, deflate, bzip2 and zstd entries. Both speak ZIP64 where sizes, offsets or
// the entry count need it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace quarvel::misc {

// The compression method number of deflated entries, in the local and central headers.
inline constexpr std::uint16_t kDeflate = 8;

// The display text of an errno value, "No such file or directory (os error 2)".
std::string os_error_text(int code);

struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0;
};

// MS-DOS form of a UTC moment (2-second resolution); a year outside 1980-2107 gives
// 1980-01-01 00:00:00.
DosDateTime to_dos_datetime(std::chrono::system_clock::time_point moment);

// Where the format's 16- and 32-bit fields stop. Only tests lower them, to reach the ZIP64
// paths without writing gigabytes.
struct ZipLimits {
  std::uint64_t max_entry_size = 0xFFFFFFFFu;
  std::uint64_t max_offset = 0xFFFFFFFFu;
  std::uint64_t max_classic_entries = 0xFFFFu;
};

// Raw deflate at level 6, reusable across entries.
class Deflater {
 public:
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses all of `input` as one complete stream, appending to `out`.
  void compress_all(std::span<const unsigned char> input, std::vector<unsigned char>& out);
  // Streaming use: feed input, then finish; each call appends what is ready to `out`.
  void feed(std::span<const unsigned char> input, std::vector<unsigned char>& out);
  void finish(std::vector<unsigned char>& out);

 private:
  void run(std::span<const unsigned char> input, int flush, std::vector<unsigned char>& out);
  struct State;
  std::unique_ptr<State> state_;
};

// An entry whose data was compressed ahead of writing, e.g. on another thread.
struct DeflatedEntry {
  std::vector<unsigned char> data;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

// Which step of adding an entry failed: starting it (its header) or writing its data.
struct ZipWriteError {
  enum class Stage { start, write } stage;
  std::string text;
};

// Writes an archive into a file opened for writing, which it owns from then on. Every entry is
// deflate with the same timestamp; sizes and CRC go into the local header itself (no data
// descriptor), so a streamed entry is patched by seeking back.
class ZipWriter {
 public:
  ZipWriter(platform::File file, DosDateTime stamp, ZipLimits limits = {});
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  [[nodiscard]] std::expected<void, ZipWriteError> add_deflated(std::string_view name,
                                                                const DeflatedEntry& entry);

  // Streaming: start, write any number of times, finish the entry.
  [[nodiscard]] std::expected<void, std::string> start_entry(std::string_view name);
  [[nodiscard]] std::expected<void, std::string> write(std::span<const unsigned char> bytes);
  [[nodiscard]] std::expected<void, std::string> finish_entry();

  // Writes the central directory and the end records, then closes the file.
  [[nodiscard]] std::expected<void, std::string> finish();

 private:
  struct Central {
    std::string name;
    std::uint16_t flags;
    std::uint16_t version_needed;
    std::uint32_t crc;
    std::uint64_t compressed;
    std::uint64_t size;
    std::uint64_t offset;
  };
  [[nodiscard]] std::expected<void, std::string> write_local_header(Central& entry);
  [[nodiscard]] std::expected<void, std::string> put(const void* data, std::size_t size);
  [[nodiscard]] std::expected<void, std::string> flush();
  std::string fail(std::string text);
  void close();

  platform::File file_;
  DosDateTime stamp_;
  ZipLimits limits_;
  std::uint64_t offset_ = 0;
  std::vector<unsigned char> buffer_;
  std::vector<Central> entries_;
  bool closed_ = false;
  // The streamed entry in progress.
  bool streaming_ = false;
  std::uint64_t stream_size_ = 0;
  std::uint32_t stream_crc_ = 0;
  std::uint64_t stream_data_start_ = 0;
  Deflater stream_deflater_;
  std::vector<unsigned char> stream_out_;
};

// The safe relative form of an entry name: its components ("/" and "\" both separate) with
// "." dropped and ".." applied. Empty when the name holds a NUL, starts with a root separator
// or a drive or UNC prefix, or climbs above its start.
std::optional<std::vector<std::string>> safe_relative_components(std::string_view name);

// Code page 437 bytes as UTF-8 text.
std::string cp437_to_utf8(std::string_view bytes);

struct ZipEntryInfo {
  std::string stored_name;  // the name's bytes as stored
  std::string name;         // decoded: UTF-8 when flag bit 11 is set, else code page 437
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_offset = 0;

  bool is_dir() const {
    return !stored_name.empty() && (stored_name.back() == '/' || stored_name.back() == '\\');
  }
};

class ZipReader;

// The decompressed bytes of one entry. The CRC-32 is checked once the data ends.
class ZipEntryReader {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills up to out.size() bytes; 0 means the entry's data has ended and its CRC matched.
  [[nodiscard]] std::expected<std::size_t, std::string> read(std::span<unsigned char> out);

 private:
  friend class ZipReader;
  struct State;
  explicit ZipEntryReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class ZipReader {
 public:
  // Reads the central directory of the archive in `file`, which the reader owns from then on.
  // Errors read "invalid Zip archive: {reason}" or an I/O error text.
  [[nodiscard]] static std::expected<ZipReader, std::string> open(platform::File file);

  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;
  ~ZipReader();

  std::size_t entry_count() const { return entries_.size(); }
  const ZipEntryInfo& entry(std::size_t index) const { return entries_[index]; }

  // Errors: "unsupported Zip archive: Password required to decrypt file",
  // "unsupported Zip archive: Compression method not supported", "invalid Zip archive: ...".
  // The reader gives no more bytes than the entry declares and fails when the data runs past
  // or short of that size.
  [[nodiscard]] std::expected<ZipEntryReader, std::string> open_entry(std::size_t index) const;

  struct File;  // the archive file, shared with the entry readers

 private:
  ZipReader() = default;
  std::shared_ptr<File> file_;
  std::vector<ZipEntryInfo> entries_;
  // Where each entry's local header starts, ascending, then where the central directory
  // starts: an entry's data must end before the next of these.
  std::vector<std::uint64_t> boundaries_;
};

}  // namespace quarvel::misc
