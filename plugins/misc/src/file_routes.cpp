// The misc commands on files, folders, text and archives. Their file work runs on the runtime's
// blocking pool, so a slow disk holds no runtime worker.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "plugins/misc/src/command_routes.h"
#include "plugins/misc/src/copy_move.h"
#include "plugins/misc/src/fs_commands.h"
#include "plugins/misc/src/lib.h"
#include "plugins/misc/src/text_files.h"
#include "plugins/misc/src/zip_commands.h"

namespace quarvel::misc::routing {

namespace {

// Runs `job` on the runtime's blocking pool and waits for it. A job that cannot complete
// (it threw, or the pool dropped it) gives on_failure(its description).
template <class F, class OnFailure>
auto on_blocking_pool(const AppHandle& app, F job, OnFailure on_failure)
    -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::expected<R, std::string>;
  // Two layers of error meet here. A job that itself returns std::expected puts its own error
  // inside a successful Outcome, so the outer error is left for a job that did not finish. R is
  // the job's own return type, which lets one helper serve a plain map and std::expected results
  // alike.
  Outcome outcome = [&]() -> Outcome {
    try {
      // The job is moved into the closure, which is mutable so that a job with a non-const call
      // operator can run. Exceptions are caught inside it, so their text reaches the waiting side
      // as a value.
      auto future = app.runtime().spawn_blocking([job = std::move(job)]() mutable -> Outcome {
        try {
          return Outcome(job());
        } catch (const std::exception& e) {
          return std::unexpected(std::string(e.what()));
        } catch (...) {
          return std::unexpected(std::string(kLostJob));
        }
      });
      // Holds the calling task until the job ends. An exception from spawn_blocking or from the
      // future itself lands in the catch below, where kLostJob replaces its text.
      return future.get();
    } catch (const std::exception&) {
      return std::unexpected(std::string(kLostJob));
    }
  }();
  // Taken by a job that ran to its end, even when it answers an error: a read_text_file failure
  // leaves here untouched and on_failure is not called.
  if (outcome) return std::move(*outcome);
  return on_failure(outcome.error());
}

// The failure of a lost job for bodies whose errors end in the I/O error text.
auto io_failure(std::string prefix) {
  // The cause passed in is ignored, so a job that threw "x" still answers the prefix followed by
  // kLostJob. The std::unexpected converts to the job's own std::expected type, whatever its value
  // type, as long as its error is a string.
  return [prefix = std::move(prefix)](const std::string&) {
    return std::unexpected(prefix + std::string(kLostJob));
  };
}

std::shared_ptr<const platform::Opener> opener_of(const AppHandle& app) {
  // The services may be missing, or present without an opener; both cases fall through to the
  // native one.
  if (auto services = app.try_state<MiscServices>(); services && services->opener)
    return services->opener;
  // Aliasing an empty shared_ptr gives a pointer that owns nothing, so the native opener is not
  // deleted through it. That object must therefore outlive the use of the result.
  return std::shared_ptr<const platform::Opener>(std::shared_ptr<void>(),
                                                 &platform::native_opener());
}

// Shows the pattern of the handlers below: start_task gets a body and one reader per argument,
// matched by position to the body's parameters after app. The keys here are camelCase while
// file_routes describes the same arguments in snake_case, so sourceDir and source_dir must be
// renamed together.
void cmd_batch_read_text_files(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, std::vector<std::string> paths) -> Answer {
        // Never fails: a lost job reads like files that could not be read.
        TextsByPath texts = on_blocking_pool(
            app, [paths = std::move(paths)] { return batch_read_text_files(paths); },
            [](const std::string&) { return TextsByPath{}; });
        // Starts as an object so that a request with no readable file still answers an empty map.
        Json out = Json::object();
        for (auto& [path, text] : texts) out[path] = std::move(text);
        return out;
      },
      Req<std::vector<std::string>>{"paths"});
}

void cmd_create_recent_files_zip(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& source_dir, const std::string& output_path,
         std::uint32_t lookback_days) {
        // [=] copies the strings behind the reference parameters, so the job owns what it reads on
        // the other thread. The prefix is for a lost job; an error returned by
        // create_recent_files_zip passes through as it is.
        return answer_of(on_blocking_pool(
            app, [=] { return create_recent_files_zip(source_dir, output_path, lookback_days); },
            io_failure("ZIP creation task failed: ")));
      },
      Req<std::string>{"sourceDir"}, Req<std::string>{"outputPath"},
      Req<std::uint32_t>{"lookbackDays"});
}

void cmd_extract_zip(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& zip_path, const std::string& dest_dir) {
        return answer_of(on_blocking_pool(
            app, [=] { return extract_zip(zip_path, dest_dir); },
            io_failure("Extraction task failed: ")));
      },
      Req<std::string>{"zipPath"}, Req<std::string>{"destDir"});
}

void cmd_zip_directory(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& source_dir, const std::string& output_zip_path) {
        // zip_directory is given no progress sink, so the front end hears nothing from this
        // handler until the whole tree is done.
        return answer_of(on_blocking_pool(
            app, [=] { return zip_directory(source_dir, output_zip_path); },
            io_failure("ZIP directory task failed: ")));
      },
      Req<std::string>{"sourceDir"}, Req<std::string>{"outputZipPath"});
}

void cmd_read_text_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path) {
        // The path is part of the prefix, so a lost job still names its file: for a.txt the error
        // is "Failed to read file a.txt: " followed by kLostJob.
        return answer_of(on_blocking_pool(
            app, [=] { return read_text_file(path); },
            io_failure("Failed to read file " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_write_text_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path, std::string content) {
        // content arrives by value and is moved into the closure, which spares a second copy of a
        // large text.
        return answer_of(on_blocking_pool(
            app, [path, content = std::move(content)] { return write_text_file(path, content); },
            [](const std::string& cause) -> std::expected<void, std::string> {
              // Unlike io_failure this keeps the cause: a writer that threw "x" answers the prefix
              // followed by "x".
              return std::unexpected("Failed to join atomic file writer task: " + cause);
            }));
      },
      Req<std::string>{"path"}, Req<std::string>{"content"});
}

void cmd_append_text_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path, std::string content) {
        // path must be copied into the closure, not moved, because the failure prefix reads it too
        // and the order in which the two arguments are evaluated is not fixed.
        return answer_of(on_blocking_pool(
            app, [path, content = std::move(content)] { return append_text_file(path, content); },
            io_failure("Failed to append to file " + path + ": ")));
      },
      Req<std::string>{"path"}, Req<std::string>{"content"});
}

void cmd_write_base64_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path, std::string base64_content) {
        return answer_of(on_blocking_pool(
            app, [path, data = std::move(base64_content)] { return write_base64_file(path, data); },
            io_failure("Failed to write binary file " + path + ": ")));
      },
      Req<std::string>{"path"}, Req<std::string>{"base64Content"});
}

void cmd_open_path(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path, std::optional<bool> create) {
        // Called within the task, without on_blocking_pool. The temporary shared_ptr from
        // opener_of lives until the full expression ends, so the opener reference stays valid for
        // the whole call. A create value of nullopt counts as false in open_path.
        return answer_of(open_path(path, create, *opener_of(app)));
      },
      Req<std::string>{"path"}, Opt<bool>{"create"});
}

void cmd_reveal_in_dir(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path) {
        return answer_of(reveal_in_dir(path, *opener_of(app)));
      },
      Req<std::string>{"path"});
}

// There is no error to pass on, so the bool is wrapped directly instead of going through
// answer_of: a query that fails for another reason than a missing entry also answers false.
void cmd_path_exists(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle&, const std::string& path) -> Answer { return Json(path_exists(path)); },
      Req<std::string>{"path"});
}

void cmd_get_path_kind(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path) {
        // A missing path is a normal answer and does not use this prefix. get_path_kind words its
        // own stat errors with the same beginning, so both kinds of failure look alike to the
        // front end.
        return answer_of(on_blocking_pool(
            app, [=] { return get_path_kind(path); },
            io_failure("Failed to stat path " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_ensure_dir(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path) {
        // An existing folder is a success, so the front end can call this before a write without
        // asking first.
        return answer_of(on_blocking_pool(
            app, [=] { return ensure_dir(path); },
            io_failure("Failed to create directory " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_get_file_size(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path) {
        return answer_of(on_blocking_pool(
            app, [=] { return get_file_size(path); },
            io_failure("Failed to get file metadata " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_list_dir(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path) {
        // list_dir leaves out names that are not valid UTF-8, so an empty answer does not prove
        // that the folder is empty.
        return answer_of(on_blocking_pool(
            app, [=] { return list_dir(path); },
            io_failure("Failed to read directory " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_move_path(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& src, const std::string& dest) {
        return answer_of(on_blocking_pool(
            app, [=] { return move_path(src, dest); }, io_failure("Failed to move " + src + ": ")));
      },
      Req<std::string>{"src"}, Req<std::string>{"dest"});
}

void cmd_remove_path(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& path) {
        // A path that is already gone answers success, so the call can be repeated. A folder goes
        // entry by entry, so a failure can leave it partly removed.
        return answer_of(on_blocking_pool(
            app, [=] { return remove_path(path); }, io_failure("Failed to remove " + path + ": ")));
      },
      Req<std::string>{"path"});
}

void cmd_get_home_dir(Invoke& invoke) {
  start_task(invoke, [](const AppHandle&) { return answer_of(get_home_dir()); });
}

void cmd_copy_file(Invoke& invoke) {
  start_task(
      invoke,
      [](const AppHandle& app, const std::string& src, const std::string& dest_dir) {
        return answer_of(on_blocking_pool(
            app, [=] { return copy_file(src, dest_dir); },
            io_failure("Failed to copy file " + src + ": ")));
      },
      Req<std::string>{"src"}, Req<std::string>{"destDir"});
}
// A std::string rather than a literal, so that + can join it to the texts below. It is built
// during static initialisation, so file_routes must not be called from another source file's
// static initialiser, which might run first.
const std::string kAnyPath = " Accepts any path.";

}  // namespace

// Pairs the description shown to the front end with the handler that runs. Nothing checks the two
// against each other: argument names, their order and the types must be kept in step with the Req
// and Opt readers by hand. For example "u32" for lookback_days stands beside Req<std::uint32_t>,
// and "boolean | null" for create beside Opt<bool>. The command descriptions follow the
// dispatcher's table, so moving an entry also moves its description.
std::vector<Route> file_routes() {
  return {
      {command("batch_read_text_files", {{"paths", "string[]"}}, "Record<string, string>",
               " Answers a map from path to content. Missing or unreadable files are "
               "skipped, so one failure does not fail the whole request."),
       cmd_batch_read_text_files},
      {command("create_recent_files_zip",
               {{"source_dir", "string"}, {"output_path", "string"}, {"lookback_days", "u32"}},
               "string",
               " Zips the folder's top-level files changed in the last lookback_days "
               "days and answers the archive's path."),
       cmd_create_recent_files_zip},
      {command("extract_zip", {{"zip_path", "string"}, {"dest_dir", "string"}}, "string",
               " Extracts the archive into dest_dir, creating it, and answers dest_dir."),
       cmd_extract_zip},
      {command("zip_directory", {{"source_dir", "string"}, {"output_zip_path", "string"}}, "string",
               " Zips a folder tree into one archive; parent folders are created."),
       cmd_zip_directory},
      {command("read_text_file", {{"path", "string"}}, "string",
               " Reads a UTF-8 text file." + kAnyPath),
       cmd_read_text_file},
      {command("write_text_file", {{"path", "string"}, {"content", "string"}}, "null",
               " Replaces the file atomically and creates missing parent folders." + kAnyPath),
       cmd_write_text_file},
      {command("append_text_file", {{"path", "string"}, {"content", "string"}}, "null",
               " Appends to the end of the file and creates it and missing parent "
               "folders. Meant for append-only files such as JSON Lines: the front "
               "end need not read the whole file and write it back." +
                   kAnyPath),
       cmd_append_text_file},
      {command("write_base64_file", {{"path", "string"}, {"base64_content", "string"}}, "null",
               " Writes the decoded bytes and creates missing parent folders. Meant "
               "for binary files the front end produced, such as diagrams exported as "
               "PNG: base64 text travels more reliably over IPC than a byte array." +
                   kAnyPath),
       cmd_write_base64_file},
      {command("open_path", {{"path", "string"}, {"create", "boolean | null", true}}, "null",
               " Opens a file with its default program or a folder in the file "
               "manager; with create, the folder is created first."),
       cmd_open_path},
      {command("reveal_in_dir", {{"path", "string"}}, "null",
               " Shows the entry selected in the file manager."),
       cmd_reveal_in_dir},
      {command("path_exists", {{"path", "string"}}, "boolean", " Whether a file or folder exists."),
       cmd_path_exists},
      {command("get_path_kind", {{"path", "string"}}, "string",
               " One metadata query with links followed: \"missing\", \"file\" or "
               "\"directory\". Other kinds of node count as \"file\"; errors other "
               "than not-found fail the command."),
       cmd_get_path_kind},
      {command("ensure_dir", {{"path", "string"}}, "null", " Creates the folder with its parents."),
       cmd_ensure_dir},
      {command("get_file_size", {{"path", "string"}}, "u64",
               " Size in bytes; 0 when the file is missing."),
       cmd_get_file_size},
      {command("list_dir", {{"path", "string"}}, "string[]",
               " Names of the folder's direct entries."),
       cmd_list_dir},
      {command("move_path", {{"src", "string"}, {"dest", "string"}}, "null",
               " Moves a file or folder, replacing what is at dest."),
       cmd_move_path},
      {command("remove_path", {{"path", "string"}}, "null",
               " Removes a file or a folder with everything in it."),
       cmd_remove_path},
      {command("get_home_dir", {}, "string", " The user's home folder."), cmd_get_home_dir},
      {command("copy_file", {{"src", "string"}, {"dest_dir", "string"}}, "string",
               " Copies a file into a folder under its own name, replacing a file "
               "there, and answers the new path."),
       cmd_copy_file},
  };
}

}  // namespace quarvel::misc::routing
