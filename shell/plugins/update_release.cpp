/*
 * Turns an endpoint's JSON answer into a Release, or into an error naming the first thing wrong.
 * Version, notes and date are read from the top level, url and signature from the entry chosen for
 * the target. It checks only that a signature is present and decodes; whether it matches the file
 * is settled after the download.
 */
#include "shell/plugins/update_release.h"

#include "common/base64.h"
#include "common/strict_json.h"

namespace quarvel::shell::updater {

namespace {

// Missing and null count as the same: an error when required, otherwise empty text. Any other
// non-text value fails even when optional, so "notes": 5 refuses the release.
[[nodiscard]] Result<std::string> text_member(const Json& object, const char* name, bool required) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    if (required) return std::unexpected(std::string("the release has no ") + name);
    return std::string();
  }
  if (!it->is_string())
    return std::unexpected(std::string("the release's ") + name + " is no text");
  return it->get<std::string>();
}

}  // namespace

Result<Release> parse_release(std::string_view body, const std::string& target_key) {
  // A member named twice keeps its last value, as endpoints have always been read.
  auto read = common::read_ordered_json(body, {.refuse_duplicate_members = false});
  if (!read) return std::unexpected("the release is not a JSON object: " + read.error());
  if (!read->is_object()) return std::unexpected(std::string("the release is not a JSON object"));
  const Json& doc = *read;
  Release r;
  auto version = text_member(doc, "version", true);
  if (!version) return std::unexpected(version.error());
  r.version_text = *version;
  auto parsed = common::parse_semver(r.version_text);
  if (!parsed) return std::unexpected("the release's version is invalid: " + parsed.error());
  r.version = *parsed;
  auto notes = text_member(doc, "notes", false);
  auto date = text_member(doc, "pub_date", false);
  if (!notes) return std::unexpected(notes.error());
  if (!date) return std::unexpected(date.error());
  r.notes = *notes;
  r.date = *date;
  // Points at the whole document until "platforms" is found; from then on a top-level url or
  // signature is ignored.
  const Json* entry = &doc;
  if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
    // A "platforms" that is no object is treated like one without the target, so both give the
    // same error.
    auto it = platforms->is_object() ? platforms->find(target_key) : platforms->end();
    if (it == platforms->end() || !it->is_object())
      return std::unexpected("the release has nothing for the platform " + target_key);
    entry = &*it;
  }
  auto url = text_member(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  r.url = *url;
  auto signature = text_member(*entry, "signature", false);
  if (!signature) return std::unexpected(signature.error());
  if (signature->empty())
    return std::unexpected("the release " + r.version_text + " is not signed and is refused");
  // The document carries the signature file in base64.
  auto file = common::base64_decode(*signature);
  if (!file) return std::unexpected(std::string("the release's signature is not valid base64"));
  r.signature = std::move(*file);
  // Must come last, because `doc` and `entry` refer into the value moved away here.
  r.document = std::move(*read);
  return r;
}

}  // namespace quarvel::shell::updater
