// The asset protocol's scope on POSIX paths, with links and a named pipe inside the scope.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "app/context/tests/wiring/wired_app.h"
#include "shell/asset_protocol.h"

namespace quarvel::context::testing {
namespace {

// Percent-encodes each byte except letters, digits, '-', '_' and '~', so even '/' and '.' are
// escaped: "/a.b" becomes "%2Fa%2Eb". A path in this form is a single URL segment, so the 200
// answers below need it decoded before it is resolved.
std::string encode_all(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// An ofstream does not create missing folders and would fail silently, so they are made first.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(ScopesOnPosix, AssetProtocolServesOnlyFilesInsideItsScope) {
  WiredApp w;
  w.open("main", shell::WebviewUrl::app("/main"));
  write(w.home / "notes.json", "{}");
  write(w.home / ".hidden" / "deep" / "clip.txt", "deep");
  write(w.outside / "secret.txt", "secret");
  // Both links have names inside the home folder and targets outside it, so the 403 expected for
  // them holds only if the scope is checked against the resolved target.
  fs::create_symlink(w.outside / "secret.txt", w.home / "link.txt");
  fs::create_directory_symlink(w.outside, w.home / "linked-folder");
  // A pipe without a writer is no file to serve, and must not hold the request.
  ASSERT_EQ(::mkfifo((w.home / "pipe").c_str(), 0600), 0);
  const std::string own = w.handle().backend().app_origin();
  const std::string home = w.home.string();

  struct Case {
    std::string url;
    int status;
    std::string body;
  };
  // A path inside the scope that is not a regular file gives 404, while one outside gives 403
  // whether or not it exists: outside/missing.txt gets the same answer as outside/secret.txt. The
  // home folder itself is 403, since the scope admits only what lies below it. A cut-off escape, a
  // NUL byte, another host or another scheme is 400.
  const std::vector<Case> cases = {
      {"asset://localhost/" + encode_all(home + "/notes.json"), 200, "{}"},
      {"asset://localhost" + home + "/notes.json?x=1#y", 200, "{}"},
      {"asset://localhost/" + encode_all(home + "/.hidden/deep/clip.txt"), 200, "deep"},
      {"asset://localhost/" + encode_all(home + "/missing.txt"), 404, ""},
      {"asset://localhost/" + encode_all(home + "/.hidden"), 404, ""},
      {"asset://localhost/" + encode_all(home + "/pipe"), 404, ""},
      {"asset://localhost/" + encode_all(home), 403, ""},
      {"asset://localhost/" + encode_all(w.outside.string() + "/secret.txt"), 403, ""},
      {"asset://localhost/" + encode_all(w.outside.string() + "/missing.txt"), 403, ""},
      {"asset://localhost/" + encode_all(home + "/../outside/secret.txt"), 403, ""},
      {"asset://localhost" + home + "/%2E%2E/outside/secret.txt", 403, ""},
      {"asset://localhost" + home + "/..%2Foutside%2Fsecret.txt", 403, ""},
      {"asset://localhost/" + encode_all(home + "/link.txt"), 403, ""},
      {"asset://localhost/" + encode_all(home + "/linked-folder/secret.txt"), 403, ""},
      {"asset://localhost/etc/passwd", 403, ""},
      {"asset://localhost" + home + "/notes%2", 400, ""},
      {"asset://localhost" + home + "/notes%00.json", 400, ""},
      {"asset://elsewhere" + home + "/notes.json", 400, ""},
      {"http://localhost" + home + "/notes.json", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = shell::serve_asset_protocol(w.handle(), c.url, own);
    EXPECT_EQ(r.status, c.status) << c.url;
    if (c.status == 200) {
      EXPECT_EQ(std::string(r.body.begin(), r.body.end()), c.body) << c.url;
    } else {
      // A refusal may carry neither the outside file's text nor its name, as both contain this
      // word.
      EXPECT_EQ(std::string(r.body.begin(), r.body.end()).find("secret"), std::string::npos);
    }
  }
  // The first case must stay a JSON file that is served with 200: the origin checks reuse its URL,
  // so that their 403 can come only from the origin.
  EXPECT_EQ(shell::serve_asset_protocol(w.handle(), cases[0].url, own).mime_type,
            "application/json");
  // Only the application's own pages are served.
  for (const char* origin : {"https://example.org", "", "http://quarvel.localhost.example.com"})
    EXPECT_EQ(shell::serve_asset_protocol(w.handle(), cases[0].url, origin).status, 403) << origin;
}

}  // namespace
}  // namespace quarvel::context::testing
