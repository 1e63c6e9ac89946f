// The two schemes served to the application's pages: its own files, and local files through the
// asset protocol.
#include "common/http_status.h"
#include "shell/backends/gtk/bridge.h"
#include "shell/backends/gtk/gtk_backend_impl.h"

namespace quarvel::shell::gtk {

namespace {

// The schemes answer only statuses that have a standard phrase.
std::string reason_of(int status) {
  return std::string(common::reason_phrase(status));
}

// Answers a scheme request with a complete response. `allow_origin`, when given, is the one
// origin whose scripts may read the body across origins.
void finish_request(WebKitURISchemeRequest* request, int status, const std::string& mime_type,
                    std::vector<std::uint8_t> body, const char* allow_origin = nullptr) {
  auto* bytes = new std::vector<std::uint8_t>(std::move(body));
  GBytesRef data(g_bytes_new_with_free_func(
      bytes->data(), bytes->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes));
  GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(data.get()));
  GObjectRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(
      stream.get(), static_cast<gint64>(g_bytes_get_size(data.get()))));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status),
                                        reason_of(status).c_str());
  const char* type = mime_type.empty() ? "application/octet-stream" : mime_type.c_str();
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  if (allow_origin != nullptr) {
    // Headers given here replace the response's own, its content type included.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", allow_origin);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkBackend*>(self)->serve(request);
}

void GtkBackend::serve(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* rec = view != nullptr ? find_webview(view) : nullptr;
  // Views of the in-app browser show remote pages: the application's files are not theirs.
  if (rec == nullptr || !rec->own) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                                        "the application's pages are not served to this view"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty()) path = "/";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<Asset> asset;
  if (uri != nullptr && gtk::is_page_of(uri, kGtkAppOrigin)) {
    asset = events_->app_asset(path);
    if (!asset && path == "/") asset = events_->app_asset("/index.html");
  }
  if (!asset) {
    static constexpr std::string_view text = "not found";
    finish_request(request, 404, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end()));
    return;
  }
  finish_request(request, 200, asset->mime_type, std::move(asset->bytes));
}

void GtkBackend::on_asset_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkBackend*>(self)->serve_asset(request);
}

// Local files for the application's own pages. Who asks is decided here, from the view that
// made the request and the document it has committed; nothing in the request speaks for it.
void GtkBackend::serve_asset(WebKitURISchemeRequest* request) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto* rec = view != nullptr ? find_webview(view) : nullptr;
  if (rec == nullptr || !rec->own || !gtk::is_page_of(rec->committed_url, kGtkAppOrigin)) {
    static constexpr std::string_view text =
        "the asset protocol serves the application's own pages only";
    finish_request(request, 403, "text/plain", std::vector<std::uint8_t>(text.begin(), text.end()));
    return;
  }
  const std::string origin(kGtkAppOrigin);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto answer = events_->asset_protocol_request(uri != nullptr ? uri : "", origin);
  // Statuses the page may see; anything else the handler reports is a failure on our side.
  int status = answer.status;
  if (status != 200 && status != 400 && status != 403 && status != 404) status = 500;
  // Only the application's pages may read the answer: the scheme is another origin to them.
  finish_request(request, status, answer.mime_type, std::move(answer.body), origin.c_str());
}

}  // namespace quarvel::shell::gtk
