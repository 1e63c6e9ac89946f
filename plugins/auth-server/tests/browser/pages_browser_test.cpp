// The two result pages in a real browser engine: WebKitGTK under a private Xvfb loads them from
// the running callback server with several preferred languages, and the page's own script must
// pick the texts.

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "plugins/auth-server/tests/fixture.h"
#include "tests/e2e/gtk/xvfb.h"

// The toolkit and the web engine keep per-process caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  // LeakSanitizer calls this function by name and reads one suppression per line, so each
  // library's entry needs its own newline. A leak is ignored when a frame of its allocation stack
  // matches an entry.
  return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\nleak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libharfbuzz.so\nleak:libX11.so\nleak:libsoup\nleak:libepoxy\nleak:libEGL\n"
         "leak:libGLX\nleak:libgallium\nleak:libatk\nleak:libgdk_pixbuf\n";
}

namespace quarvel::auth_server::testing {
namespace {

// Loads one address in a web view and reads what the page shows once it has loaded.
class Browser {
 public:
  Browser() {
    context_ = webkit_web_context_new_ephemeral();
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
    // The window is never mapped to the screen. Adding the view to it sinks the view's floating
    // reference, so the window owns the view and view_ is only borrowed.
    window_ = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Browser::on_load), this);
  }
  ~Browser() {
    // Destroying the window also releases the view, so only the context, held by a reference of
    // its own, is left to drop.
    gtk_widget_destroy(window_);
    g_object_unref(context_);
  }

  // "<title>|<heading>|<paragraph>|<html lang>", or an error text.
  std::string show(const std::string& url, const char* language) {
    // WebKit takes a null-terminated array here.
    const char* languages[] = {language, nullptr};
    webkit_web_context_set_preferred_languages(context_, languages);
    // Both are reset before the load starts, so that an earlier page's result cannot pass for this
    // one's.
    result_.clear();
    done_ = false;
    webkit_web_view_load_uri(view_, url.c_str());
    const auto end = std::chrono::steady_clock::now() + 60s;
    // The callbacks run inside these iterations, on this same thread, so done_ and result_ need no
    // lock.
    while (!done_ && std::chrono::steady_clock::now() < end)
      g_main_context_iteration(nullptr, TRUE);
    return done_ ? result_ : "timed out";
  }

 private:
  // Static because GTK calls it as a plain C function; the Browser comes back through the user
  // data. The signal fires at several stages of a load, and only the last has the whole document
  // in place.
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    // The script runs asynchronously and its outcome goes to on_value; -1 says that the text is
    // null-terminated.
    webkit_web_view_evaluate_javascript(
        view,
        "[document.title, document.querySelector('h1').textContent,"
        " document.querySelector('p').textContent, document.documentElement.lang].join('|')",
        -1, nullptr, nullptr, nullptr, &Browser::on_value, self);
  }
  static void on_value(GObject* view, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Browser*>(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    // Either a value or an error comes back, and this callback owns whichever it gets. The string
    // is a separate allocation, freed with g_free.
    if (value != nullptr) {
      char* text = jsc_value_to_string(value);
      self->result_ = text;
      g_free(text);
      g_object_unref(value);
    } else {
      self->result_ = std::string("script failed: ") + error->message;
      g_error_free(error);
    }
    // Set on both paths, so a failed script ends the wait in show() at once and its message
    // appears in the comparison.
    self->done_ = true;
  }

  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::string result_;
  bool done_ = false;
};

class PagesInBrowser : public AuthServerTest {
 protected:
  void SetUp() override {
    auto display = e2e::Xvfb::start_once();
    // The skip returns from here, before any application is built.
    if (!display) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    // set_env gives an error code, so false means success. The display variables must be in place
    // before gtk_init_check, which reads them to choose and open the display.
    ASSERT_FALSE(platform::set_env("DISPLAY", *display));
    ASSERT_FALSE(platform::unset_env("WAYLAND_DISPLAY"));
    ASSERT_FALSE(platform::set_env("GDK_BACKEND", "x11"));
    ASSERT_FALSE(platform::set_env("NO_AT_BRIDGE", "1"));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "cannot open the display " << *display;
    AuthServerTest::SetUp();
    build();
  }
};

TEST_F(PagesInBrowser, EachPageShowsTheTextsOfThePreferredLanguage) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port()) + "/auth/callback";
  const std::string success =
      base + "?token=abc&state=xyz&signature=d1e700c1aeb53cb8f3c452877a48ff5b";
  const std::string failure = base + "?token=abc&state=xyz";
  struct Case {
    // A reference, so the two address strings must outlive the cases.
    const std::string& url;
    const char* language;
    std::string shown;
  };
  // The regional fallbacks matter most: zh-TW has its own texts while zh-HK gets the plain zh
  // ones, pt-BR falls back to pt and de-AT to de, and it, which has no texts, gets English.
  const std::vector<Case> cases = {
      {success, "zh-CN", "登录成功|登录成功|请关闭此页面并返回应用。|zh"},
      {success, "zh-TW", "登入成功|登入成功|請關閉此頁面並返回應用程式。|zh-TW"},
      {success, "zh-HK", "登录成功|登录成功|请关闭此页面并返回应用。|zh"},
      {success, "pt-BR",
       "Login bem-sucedido|Login bem-sucedido|Você pode fechar esta página e voltar ao "
       "aplicativo.|pt"},
      {success, "it",
       "Sign-in Successful|Sign-in Successful|You may close this page and return to the app.|en"},
      {failure, "zh-CN", "登录失败|登录失败|认证失败，请返回应用重试。|zh"},
      {failure, "ja",
       "ログイン失敗|ログイン失敗|認証に失敗しました。アプリに戻って再試行してください。|ja"},
      {failure, "de-AT",
       "Anmeldung fehlgeschlagen|Anmeldung fehlgeschlagen|Authentifizierung fehlgeschlagen. Bitte "
       "kehren Sie zur App zurück und versuchen Sie es erneut.|de"},
      {failure, "it",
       "Sign-in Failed|Sign-in Failed|Authentication failed. Please return to the app and try "
       "again.|en"},
  };
  // One browser serves all cases, as show() sets the language anew before each load.
  Browser browser;
  for (const auto& c : cases) EXPECT_EQ(browser.show(c.url, c.language), c.shown) << c.language;
}

}  // namespace
}  // namespace quarvel::auth_server::testing
