#include "shell/core_plugins/path_texts.h"

#include <algorithm>
#include <cctype>

namespace quarvel::shell::core {

namespace {

bool separates(char c, PathRules rules) {
  return c == '/' || (rules == PathRules::windows && c == '\\');
}

char separator_of(PathRules rules) {
  return rules == PathRules::windows ? '\\' : '/';
}

// A path's beginning and the rest. `device` is a Windows drive ("C:") or share
// ("\\server\share"), written with the system's separator; `rooted`, whether a separator
// follows it (the path starts at a root rather than at a current folder).
struct Parsed {
  std::string device;
  bool rooted = false;
  std::string_view rest;
};

Parsed parse(std::string_view path, PathRules rules) {
  Parsed p;
  const auto sep = [&](std::size_t i) { return i < path.size() && separates(path[i], rules); };
  std::size_t at = 0;
  if (rules == PathRules::windows) {
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
      p.device = std::string(path.substr(0, 2));
      at = 2;
    } else if (path.size() >= 3 && sep(0) && sep(1) && !sep(2)) {
      // \\server\share, always rooted; the share belongs to the device when there is one.
      auto name_end = [&](std::size_t from) {
        while (from < path.size() && !sep(from)) ++from;
        return from;
      };
      const std::size_t server_end = name_end(2);
      p.device = "\\\\" + std::string(path.substr(2, server_end - 2));
      at = server_end;
      if (sep(at) && name_end(at + 1) > at + 1) {
        const std::size_t share_end = name_end(at + 1);
        p.device += "\\" + std::string(path.substr(at + 1, share_end - at - 1));
        at = share_end;
      }
      p.rooted = true;
      if (sep(at)) ++at;
      p.rest = path.substr(at);
      return p;
    }
  }
  if (sep(at)) {
    p.rooted = true;
    ++at;
  }
  p.rest = path.substr(at);
  return p;
}

std::vector<std::string_view> segments(std::string_view path, PathRules rules) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || separates(path[i], rules)) {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The segments with "." and ".." resolved; ".." that climbs above the start is kept for
// relative paths and dropped for rooted ones.
std::string collapse(std::string_view path, bool rooted, PathRules rules) {
  std::vector<std::string_view> parts;
  for (auto seg : segments(path, rules)) {
    if (seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(seg);
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator_of(rules);
    out += parts[i];
  }
  return out;
}

std::string root_text(const Parsed& p, PathRules rules) {
  return p.device + (p.rooted ? std::string(1, separator_of(rules)) : std::string());
}

// The path without separators at its end, its root kept whole.
std::string_view trimmed(std::string_view path, PathRules rules) {
  const std::size_t root = path.size() - parse(path, rules).rest.size();
  while (path.size() > root && separates(path.back(), rules)) path.remove_suffix(1);
  return path;
}

// The last segment; none when there is no name in it ("", a root, "." or "..").
std::optional<std::string> file_name(std::string_view path, PathRules rules) {
  auto parts = segments(parse(path, rules).rest, rules);
  if (parts.empty() || parts.back() == "." || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

bool same_device(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string path_normalize(std::string_view path, PathRules rules) {
  if (path.empty()) return ".";
  const Parsed p = parse(path, rules);
  std::string body = collapse(p.rest, p.rooted, rules);
  if (body.empty() && !p.rooted && p.device.empty()) body = ".";
  if (!body.empty() && separates(path.back(), rules)) body += separator_of(rules);
  return root_text(p, rules) + body;
}

std::string path_join(const std::vector<std::string>& paths, PathRules rules) {
  std::string joined;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += separator_of(rules);
    joined += p;
  }
  return joined.empty() ? "." : path_normalize(joined, rules);
}

std::string path_resolve(const std::vector<std::string>& paths, std::string_view cwd,
                         PathRules rules) {
  std::string device;
  std::string tail;
  bool rooted = false;
  // Complete once rooted, and on Windows once the drive or share is known too.
  auto complete = [&] { return rooted && (rules == PathRules::posix || !device.empty()); };
  auto take = [&](std::string_view path) {
    const Parsed p = parse(path, rules);
    if (!p.device.empty()) {
      if (device.empty())
        device = p.device;
      else if (!same_device(device, p.device))
        return;  // another drive's path has no part in this one
    }
    if (!rooted) {
      tail = std::string(p.rest) + separator_of(rules) + tail;
      rooted = p.rooted;
    }
  };
  for (auto it = paths.rbegin(); it != paths.rend() && !complete(); ++it)
    if (!it->empty()) take(*it);
  if (!complete()) take(cwd);
  return device + separator_of(rules) + collapse(tail, true, rules);
}

Result<std::string> path_dirname(std::string_view path, PathRules rules) {
  const std::string_view trim = trimmed(path, rules);
  const std::size_t root = trim.size() - parse(trim, rules).rest.size();
  if (root == trim.size())
    return std::unexpected("the path `" + std::string(path) + "` has no parent folder");
  // Cut the last name and the separators before it, never into the root.
  std::size_t end = trim.size();
  while (end > root && !separates(trim[end - 1], rules)) --end;
  while (end > root && separates(trim[end - 1], rules)) --end;
  if (end == 0) return std::string(".");
  return std::string(trim.substr(0, end));
}

Result<std::string> path_extname(std::string_view path, PathRules rules) {
  auto name = file_name(path, rules);
  if (name) {
    auto dot = name->rfind('.');
    if (dot != std::string::npos && dot != 0 && dot + 1 < name->size())
      return name->substr(dot + 1);
  }
  return std::unexpected("the path `" + std::string(path) + "` has no extension");
}

Result<std::string> path_basename(std::string_view path, const std::optional<std::string>& ext,
                                  PathRules rules) {
  auto name = file_name(path, rules);
  if (!name) return std::unexpected("the path `" + std::string(path) + "` has no file name");
  if (ext && !ext->empty() && name->size() > ext->size() && name->ends_with(*ext))
    name->resize(name->size() - ext->size());
  return *name;
}

}  // namespace quarvel::shell::core
