#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel::platform {
namespace {

std::error_code errno_code(int err) {
  return {err, std::system_category()};
}

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_code(errno);
    if (n == 0) return errno_code(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::expected<void, AppendError> append_to_file(const std::string& path, std::string_view bytes) {
  using Stage = AppendError::Stage;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(AppendError{Stage::open, errno_code(errno)});
  std::error_code ec = write_all(fd, bytes);
  if (::close(fd) != 0 && !ec) ec = errno_code(errno);
  if (ec) return std::unexpected(AppendError{Stage::write, ec});
  return {};
}

std::expected<std::string, ReadFileError> read_regular_file(const std::string& path,
                                                            std::size_t max_bytes) {
  using Kind = ReadFileError::Kind;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(ReadFileError{Kind::system, errno_code(errno)});
  auto fail = [fd](Kind kind, int err) {
    ::close(fd);
    return std::unexpected(ReadFileError{kind, err ? errno_code(err) : std::error_code{}});
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Kind::system, errno);
  if (S_ISDIR(st.st_mode)) return fail(Kind::system, EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(Kind::not_regular, 0);
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Kind::system, errno);
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) return fail(Kind::too_large, 0);
  }
  ::close(fd);
  return text;
}

}  // namespace quarvel::platform
