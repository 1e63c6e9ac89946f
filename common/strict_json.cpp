#include "common/strict_json.h"

#include <vector>

#include "common/utf8.h"

namespace quarvel::common {
namespace {

// Builds the value itself rather than using the library's DOM parser, so it can stop at a
// repeated member or at excessive depth with its own message.
template <class json>
class Builder final : public nlohmann::json_sax<json> {
 public:
  explicit Builder(const JsonReadOptions& options) : options_(options) {}

  json& result() { return root_; }
  const std::string& error() const { return error_; }

  using typename nlohmann::json_sax<json>::number_integer_t;
  using typename nlohmann::json_sax<json>::number_unsigned_t;
  using typename nlohmann::json_sax<json>::number_float_t;
  using typename nlohmann::json_sax<json>::string_t;
  using typename nlohmann::json_sax<json>::binary_t;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    json& object = *stack_.back();
    const bool checked = options_.refuse_duplicate_members &&
                         (!options_.duplicates_only_at_top || stack_.size() == 1);
    if (checked && object.contains(k)) {
      error_ = "duplicate object member \"" + k + "\"";
      return false;
    }
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

 private:
  json* place(json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  bool put(json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(json&& container) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = nesting_error();
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const JsonReadOptions& options_;
  json root_;
  std::vector<json*> stack_;
  std::string key_;
  std::string error_;
};

template <class json>
std::expected<json, std::string> read(std::string_view text, const JsonReadOptions& options) {
  // The library skips a UTF-8 byte-order mark before the value; JSON allows only whitespace.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(std::string("syntax error at byte 1: unexpected byte-order mark"));
  Builder<json> builder(options);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    // The parser reports through the builder; this only catches allocation failures.
    return std::unexpected(std::string(ex.what()));
  }
  // The library quotes the bytes it last read, which can stop inside a multi-byte character or
  // be no UTF-8 at all; the text must stay UTF-8 because callers send it on as JSON.
  if (!ok)
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON")
                                                   : utf8_lossy(builder.error()));
  // The library's lexer takes a NUL byte for the end of input, so whatever follows a complete
  // value behind one would otherwise pass unseen.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos)
    return std::unexpected("syntax error at byte " + std::to_string(nul + 1) +
                           ": unexpected NUL byte; expected end of input");
  return std::move(builder.result());
}

}  // namespace

std::string nesting_error() {
  return "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

std::expected<nlohmann::json, std::string> read_json(std::string_view text,
                                                     const JsonReadOptions& options) {
  return read<nlohmann::json>(text, options);
}

std::expected<nlohmann::ordered_json, std::string> read_ordered_json(
    std::string_view text, const JsonReadOptions& options) {
  return read<nlohmann::ordered_json>(text, options);
}

}  // namespace quarvel::common
