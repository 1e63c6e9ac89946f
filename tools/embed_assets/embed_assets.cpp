// quarvel_embed_assets: compiles a front-end folder into a C++ source that holds every file as
// one raw brotli stream, sorted by URL path, plus the content-security hashes of the scripts.
//
//   quarvel_embed_assets <front-end-folder> <output.cpp> [--quality 0..11]
//
// The output is replaced only once it is complete, and left alone when nothing changed, so an
// interrupted or repeated run never leaves a half-written table behind.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Streams are decoded by a stock decoder with no large-window support, so 22 stays well inside
// what every decoder accepts while giving the compressor a 4 MiB history.
constexpr int kWindowBits = 22;
constexpr int kDefaultQuality = 11;

struct Input {
  std::string path;  // URL path: "/" + the file's path below the folder, "/"-separated
  std::string bytes;
};

struct Output {
  std::string path;
  std::string stored;
  std::size_t size = 0;
};

[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) fail("cannot open " + file.string());
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) fail("cannot read " + file.string());
  return bytes;
}

std::vector<Input> collect(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) fail("front-end folder not found: " + root.string());
  std::vector<Input> inputs;
  // Folder links are not followed, so a link cannot pull files from outside into the program.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none), end; it != end;
       ++it) {
    if (!it->is_regular_file()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    inputs.push_back(Input{"/" + rel, read_file(it->path())});
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& a, const Input& b) { return a.path < b.path; });
  return inputs;
}

std::string compress(const std::string& bytes, int quality) {
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (enc == nullptr) fail("cannot create a brotli encoder");
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, kWindowBits);
  BrotliEncoderSetParameter(
      enc, BROTLI_PARAM_SIZE_HINT,
      static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 1u << 30)));
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t avail_in = bytes.size();
  std::uint8_t buffer[1 << 16];
  bool ok = true;
  while (true) {
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    if (!BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &avail_in, &next_in, &avail_out,
                                     &next_out, nullptr)) {
      ok = false;
      break;
    }
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(next_out - buffer));
    if (BrotliEncoderIsFinished(enc) && !BrotliEncoderHasMoreOutput(enc)) break;
  }
  BrotliEncoderDestroyInstance(enc);
  if (!ok) fail("brotli compression failed");
  return out;
}

std::string script_hash(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1)
    fail("SHA-256 failed");
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) +
         "'";
}

bool is_script(std::string_view path) {
  return path.ends_with(".js") || path.ends_with(".mjs");
}

// A C++ string literal for any bytes. Printable characters stay readable; everything else is a
// three-digit octal escape, which cannot swallow the character after it.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    bool plain = (c >= 0x20 && c < 0x7f) && c != '"' && c != '\\' && c != '?';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    }
  }
  return out + "\"";
}

// Stored streams as adjacent literals of every byte in "\xHH" form: each escape is followed by
// another backslash or a closing quote, so no escape runs into the next byte.
void write_data_literal(std::ostream& os, std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  constexpr std::size_t per_line = 32;
  if (bytes.empty()) {
    os << "    \"\"";
    return;
  }
  for (std::size_t i = 0; i < bytes.size(); i += per_line) {
    os << "    \"";
    for (std::size_t j = i; j < std::min(bytes.size(), i + per_line); ++j) {
      auto c = static_cast<unsigned char>(bytes[j]);
      os << "\\x" << hex[c >> 4] << hex[c & 15];
    }
    os << "\"";
    if (i + per_line < bytes.size()) os << "\n";
  }
}

std::string generate(const std::vector<Output>& outputs, const std::vector<std::string>& hashes) {
  std::ostringstream os;
  os << "// Generated at build time from the front-end folder. Do not edit.\n"
        "#include \"app/context/assets/embedded_assets.h\"\n\n"
        "namespace quarvel::app::assets {\nnamespace {\n\n";
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    os << "// " << outputs[i].path.size() << "-byte path " << literal(outputs[i].path) << "\n";
    os << "constexpr char kStored" << i << "[] =\n";
    write_data_literal(os, outputs[i].stored);
    os << ";\n\n";
  }
  if (!outputs.empty()) {
    os << "constexpr StoredAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      os << "    {std::string_view(" << literal(outputs[i].path) << ", " << outputs[i].path.size()
         << "), std::string_view(kStored" << i << ", " << outputs[i].stored.size() << "), "
         << outputs[i].size << "u},\n";
    }
    os << "};\n\n";
  }
  if (!hashes.empty()) {
    os << "constexpr CspHash kGlobalCspHashes[] = {\n";
    for (const auto& h : hashes) os << "    {CspHashKind::script, " << literal(h) << "},\n";
    os << "};\n\n";
  }
  os << "}  // namespace\n\n"
        "AssetTable embedded_asset_table() {\n"
        "  return AssetTable{\n"
     << "      " << (outputs.empty() ? "{}" : "kAssets") << ",\n"
     << "      " << (hashes.empty() ? "{}" : "kGlobalCspHashes") << ",\n"
     << "      {},  // no page has hashes of its own\n"
        "  };\n"
        "}\n\n"
        "}  // namespace quarvel::app::assets\n";
  return os.str();
}

void write_if_changed(const fs::path& target, const std::string& content) {
  std::error_code ec;
  if (fs::exists(target, ec)) {
    try {
      if (read_file(target) == content) return;
    } catch (const std::exception&) {
      // Unreadable: fall through and replace it.
    }
  }
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  fs::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot create " + tmp.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(tmp, ec);
      fail("cannot write " + tmp.string());
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    fail("cannot replace " + target.string());
  }
}

std::optional<int> parse_quality(std::string_view text) {
  if (text.empty() || text.size() > 2) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < BROTLI_MIN_QUALITY || value > BROTLI_MAX_QUALITY) return std::nullopt;
  return value;
}

int usage() {
  std::fprintf(stderr,
               "usage: quarvel_embed_assets <front-end-folder> <output.cpp> [--quality 0..11]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  int quality = kDefaultQuality;
  std::vector<std::string_view> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--quality") {
      if (i + 1 >= args.size()) return usage();
      auto q = parse_quality(args[++i]);
      if (!q) return usage();
      quality = *q;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) return usage();

  try {
    std::vector<Input> inputs = collect(fs::path(positional[0]));
    std::vector<Output> outputs;
    std::vector<std::string> hashes;
    outputs.reserve(inputs.size());
    for (const auto& input : inputs) {
      outputs.push_back(Output{input.path, compress(input.bytes, quality), input.bytes.size()});
      if (is_script(input.path)) hashes.push_back(script_hash(input.bytes));
    }
    write_if_changed(fs::path(positional[1]), generate(outputs, hashes));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarvel_embed_assets: %s\n", e.what());
    return 1;
  }
  return 0;
}
