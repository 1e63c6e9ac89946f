/*
 * Joins constant HTML fragments, in a fixed order, into one page for success and one for failure.
 * The server sends every browser the same bytes, and the embedded script picks the language on the
 * client. Each finished page lives in a function-local static, so the views handed out stay valid
 * until the program ends.
 */
#include "plugins/auth-server/src/pages.h"

#include <string>

namespace quarvel::auth_server {

namespace {

// The pages differ only in title, accent colour, icon and texts; each is put together once and
// then sent as it stands. The script picks the exact language tag, else its part before the
// first "-", else English; own-property checks keep tags such as "constructor" from reaching
// the prototype.

constexpr std::string_view kHead = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>)HTML";

// Closes the title left open by the head and ends inside the icon's div, so the SVG must come
// directly after it.
constexpr std::string_view kBeforeIcon = R"HTML(</title>
<style>
html, body { height: 100%; margin: 0; }
body {
  display: flex; align-items: center; justify-content: center;
  background: #f8f9fa; color: #333;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
}
.box { text-align: center; padding: 2rem; }
.icon { font-size: 3rem; margin-bottom: 1rem; }
h1 { font-size: 1.5rem; font-weight: 600; margin: 0 0 0.5rem; }
p { color: #666; font-size: 0.95rem; margin: 0; }
</style>
</head>
<body>
<div class="box">
<div class="icon">)HTML";

// The heading and the paragraph start empty and are filled by the script. The fragment ends inside
// an object literal, which the table of texts continues.
constexpr std::string_view kBeforeTexts = R"HTML(</div>
<h1 id="title"></h1>
<p id="desc"></p>
</div>
<script>
(function () {
  var texts = {
)HTML";

// Closes the object, then picks a key. "zh-TW" has its own entry; "zh-CN" has none and falls back
// to "zh"; "it-IT" finds neither "it-IT" nor "it" and ends at "en", which every table must
// therefore contain. The comparison is case-sensitive. The texts are set through textContent, so
// they appear as plain text and are not parsed as markup.
constexpr std::string_view kEnd = R"HTML(  };
  var has = function (k) { return Object.prototype.hasOwnProperty.call(texts, k); };
  var lang = navigator.language || "en";
  var key = has(lang) ? lang : (has(lang.split("-")[0]) ? lang.split("-")[0] : "en");
  document.documentElement.lang = key;
  document.getElementById("title").textContent = texts[key][0];
  document.getElementById("desc").textContent = texts[key][1];
  document.title = texts[key][0];
})();
</script>
</body>
</html>
)HTML";

// Marked aria-hidden so that screen readers skip the drawing; the heading beside it already states
// the outcome.
constexpr std::string_view kSuccessIcon =
    R"HTML(<svg width="64" height="64" viewBox="0 0 24 24" fill="none" stroke="#28a745" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><circle cx="12" cy="12" r="10"/><path d="M7.5 12.5l3 3 6-7"/></svg>)HTML";

constexpr std::string_view kFailureIcon =
    R"HTML(<svg width="64" height="64" viewBox="0 0 24 24" fill="none" stroke="#dc3545" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M12 2l8 3v6c0 5.2-3.4 9.6-8 11-4.6-1.4-8-5.8-8-11V5l8-3z"/><path d="M12 8v4"/><path d="M12 16h.01"/></svg>)HTML";

// Each entry is a language tag with the title at index 0 and the description at index 1, the
// positions the script reads. This is JavaScript source inside a script element: a double quote
// within a text must be escaped, and entries are separated by commas.
constexpr std::string_view kSuccessTexts =
    R"HTML(    "en": ["Sign-in Successful", "You may close this page and return to the app."],
    "zh": ["登录成功", "请关闭此页面并返回应用。"],
    "zh-TW": ["登入成功", "請關閉此頁面並返回應用程式。"],
    "ja": ["ログイン成功", "このページを閉じてアプリに戻ってください。"],
    "ko": ["로그인 성공", "이 페이지를 닫고 앱으로 돌아가세요."],
    "fr": ["Connexion réussie", "Vous pouvez fermer cette page et retourner à l'application."],
    "de": ["Anmeldung erfolgreich", "Sie können diese Seite schließen und zur App zurückkehren."],
    "es": ["Inicio de sesión exitoso", "Puede cerrar esta página y volver a la aplicación."],
    "pt": ["Login bem-sucedido", "Você pode fechar esta página e voltar ao aplicativo."],
    "ru": ["Вход выполнен", "Можете закрыть эту страницу и вернуться в приложение."]
)HTML";

// Carries the same ten tags as the success table. A tag added to only one of them would make the
// two pages choose different languages for the same browser.
constexpr std::string_view kFailureTexts =
    R"HTML(    "en": ["Sign-in Failed", "Authentication failed. Please return to the app and try again."],
    "zh": ["登录失败", "认证失败，请返回应用重试。"],
    "zh-TW": ["登入失敗", "認證失敗，請返回應用程式重試。"],
    "ja": ["ログイン失敗", "認証に失敗しました。アプリに戻って再試行してください。"],
    "ko": ["로그인 실패", "인증에 실패했습니다. 앱으로 돌아가서 다시 시도하세요."],
    "fr": ["Échec de la connexion", "L'authentification a échoué. Veuillez retourner à l'application et réessayer."],
    "de": ["Anmeldung fehlgeschlagen", "Authentifizierung fehlgeschlagen. Bitte kehren Sie zur App zurück und versuchen Sie es erneut."],
    "es": ["Inicio de sesión fallido", "La autenticación falló. Vuelva a la aplicación e inténtelo de nuevo."],
    "pt": ["Falha no login", "A autenticação falhou. Volte ao aplicativo e tente novamente."],
    "ru": ["Ошибка входа", "Аутентификация не удалась. Вернитесь в приложение и попробуйте снова."]
)HTML";

// Nothing is escaped here: the title and icon must already be valid HTML and the texts valid
// script. The title given here is the one shown until the script replaces it with the translated
// one.
std::string page(std::string_view title, std::string_view icon, std::string_view texts) {
  std::string out;
  for (auto part : {kHead, title, kBeforeIcon, icon, kBeforeTexts, texts, kEnd}) out += part;
  return out;
}

}  // namespace

// The static is initialised once even when several threads make the first call together, and later
// calls do no building.
std::string_view success_page() {
  static const std::string html = page("Sign-in Successful", kSuccessIcon, kSuccessTexts);
  return html;
}

std::string_view failure_page() {
  static const std::string html = page("Sign-in Failed", kFailureIcon, kFailureTexts);
  return html;
}

}  // namespace quarvel::auth_server
