#include "common/atomic_write.h"

#include <chrono>
#include <filesystem>

#include "common/path_parts.h"
#include "common/utf8.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace quarvel::common {
namespace {

std::error_code system_code(int err) {
  return {err, std::system_category()};
}

std::uint64_t nanos_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

std::string atomic_temp_name(std::string_view target, std::uint64_t pid, std::uint64_t nanos) {
  auto name = path_file_name(target);
  // A name that is no valid UTF-8 gives "temp"; so does one the system's paths could not hold
  // as it is (its invalid bytes came back as replacement characters, so it is not in `target`).
  const bool usable = name && is_valid_utf8(*name) && target.find(*name) != std::string::npos;
  std::string base = usable ? *name : std::string("temp");
  return "." + base + "." + std::to_string(pid) + "." + std::to_string(nanos) + ".tmp";
}

AtomicWriteOps default_atomic_write_ops() {
  return {
      [](const std::string& from, const std::string& to) {
        return platform::rename_replace(from, to).value();
      },
      [](const std::string& path) { return platform::remove_file(path).value(); },
  };
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::string& target,
                                                            std::string_view bytes) {
  return write_file_atomically(target, bytes, default_atomic_write_ops());
}

std::expected<void, AtomicWriteError> write_file_atomically(const std::string& target,
                                                            std::string_view bytes,
                                                            const AtomicWriteOps& ops) {
  namespace fs = std::filesystem;
  auto fail = [](int err) { return std::unexpected(AtomicWriteError{system_code(err), {}}); };

  auto name = path_file_name(target);
  auto parent = path_parent(target);
  if (parent && !parent->empty()) {
    std::error_code ec;
    fs::create_directories(platform::path_from_utf8(*parent), ec);
    if (ec) return std::unexpected(AtomicWriteError{ec, {}});
  }

  std::string temp_name =
      atomic_temp_name(target, platform::current_process_id(), nanos_since_epoch());
  std::string temp =
      (name && parent) ? path_join(*parent, temp_name) : path_join(target, temp_name);

  // A replaced file keeps its mode and, where the system lets us, its owner: a private file
  // must not come back readable by everyone. The temporary file starts private so the new
  // content is never more open than the old one was.
  const auto existing = platform::file_info(target);
  const bool replacing = existing && existing->kind == platform::FileKind::regular;
  auto file = platform::File::create_new(temp, replacing ? 0600 : 0666);
  if (!file) return std::unexpected(AtomicWriteError{file.error(), {}});
  std::error_code err;
  if (replacing) {
    // Changing the owner clears set-id bits, so the mode is applied after it. Only a
    // privileged process may give a file away; otherwise the writer keeps it.
    if (existing->owner != platform::effective_owner()) (void)file->set_owner(existing->owner);
    err = file->set_permissions(existing->permissions);
  }
  if (!err) err = file->write_all(bytes);
  if (!err) err = file->sync();
  if (auto closed = file->close(); closed && !err) err = closed;
  if (err) {
    ops.remove_file(temp);
    return std::unexpected(AtomicWriteError{err, {}});
  }

  if (ops.rename(temp, target) == 0) return {};

  // A rename can be refused while the target is in use; removing it first and renaming again
  // gets through in that case.
  int removed = ops.remove_file(target);
  if (removed != 0 && !platform::is_not_found(system_code(removed))) {
    ops.remove_file(temp);
    return fail(removed);
  }
  int renamed = ops.rename(temp, target);
  if (renamed == 0) return {};
  if (removed == 0) {
    return std::unexpected(AtomicWriteError{system_code(renamed), temp});
  }
  ops.remove_file(temp);
  return fail(renamed);
}

}  // namespace quarvel::common
