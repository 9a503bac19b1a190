/*
 * Answers the web views' requests for two custom URI schemes, one from assets embedded in the
 * program and one from files on disk. The constructor sets up a WebKit context with its storage
 * under one data folder and registers a callback for each scheme. Both callbacks look up a body,
 * wrap it in GBytes and hand it to finish, which builds the response and its headers. A missing
 * target becomes a 404 through not_found, while an asset that cannot be decompressed fails the
 * request with an error.
 */
#include "orb/gui/windows/web_context.h"

#include <libsoup/soup.h>
#include <sys/stat.h>

#include "orb/log/log.h"

namespace orb::gui::windows {
namespace {

constexpr std::string_view kLogTarget = "veltrino::webview";

// The caller keeps its reference to bytes and drops it after the call; the stream holds another
// for as long as WebKit reads. The headers are not freed here because the response takes them
// over.
void finish(WebKitURISchemeRequest* request, GBytes* bytes, int status, const char* reason,
            std::string_view content_type, bool file_origin_header) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  // The type has to be a header: a type set apart from the headers is not what fetch()
  // reports to the page.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(content_type).c_str());
  // Pages live on another origin than the file scheme, so without this header fetch() could not
  // read the response. File 404s carry it too, so that the page can see their status.
  if (file_origin_header) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin",
                                std::string(kLocalOrigin).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request, bool file_origin_header) {
  GBytes* empty = g_bytes_new_static("", 0);
  finish(request, empty, 404, "Not Found", "text/plain", file_origin_header);
  g_bytes_unref(empty);
}

}  // namespace

// Leading slashes are dropped so that the prefix is followed directly by the path: "//a/b.html"
// and "a/b.html" give the same URL. An empty path gives the bare prefix.
std::string local_url(std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return std::string(kLocalPrefix) + std::string(relative);
}

// Only a span of the assets is kept, so the table must outlive this object. The scheme callback
// gets this as a raw pointer, so the object must also stay at its address while requests can
// arrive.
WebContext::WebContext(const std::filesystem::path& data_dir, std::span<const EmbeddedAsset> assets)
    : assets_(assets) {
  const std::string data = (data_dir / "data").string();
  const std::string cache = (data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context_, "veltrino", &WebContext::serve_asset, this,
                                         nullptr);
  webkit_web_context_register_uri_scheme(context_, "veltrino-file", &WebContext::serve_file, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, "veltrino");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "veltrino");
  webkit_security_manager_register_uri_scheme_as_secure(security, "veltrino-file");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "veltrino-file");
}

WebContext::~WebContext() {
  if (context_) g_object_unref(context_);
}

void WebContext::serve_asset(WebKitURISchemeRequest* request, gpointer self) {
  auto* context = static_cast<WebContext*>(self);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const EmbeddedAsset* asset = find_asset(context->assets_, path ? path : "");
  if (!asset) {
    not_found(request, false);
    return;
  }
  auto bytes = decompress_asset(*asset);
  if (!bytes) {
    log::error(kLogTarget, "asset not served", {{"error", asset_error_text(bytes.error())}});
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                        std::string(asset_error_text(bytes.error())).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The text moves to the heap so that GBytes can point into it without a copy. The free function
  // deletes it with the last reference, which may be after this function has returned and the
  // stream was read.
  auto* held = new std::string(std::move(*bytes));
  GBytes* body = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, held);
  finish(request, body, 200, "OK", asset_content_type(asset->key), false);
  g_bytes_unref(body);
}

void WebContext::serve_file(WebKitURISchemeRequest* request, gpointer) {
  // The path arrives percent-encoded; g_uri_unescape_string refuses an encoded NUL.
  const char* raw = webkit_uri_scheme_request_get_path(request);
  char* path = raw ? g_uri_unescape_string(raw, nullptr) : nullptr;
  struct stat status {};
  // Folders, pipes and devices get a 404 like a missing file; reading a pipe could block. stat
  // follows symbolic links, so a link to a regular file is served.
  if (!path || stat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
    g_free(path);
    not_found(request, true);
    return;
  }
  gchar* contents = nullptr;
  gsize length = 0;
  // The file may have vanished since the stat, or be unreadable; both end as a 404.
  if (!g_file_get_contents(path, &contents, &length, nullptr)) {
    g_free(path);
    not_found(request, true);
    return;
  }
  // No data is passed, so the type is guessed from the name alone, as image/png for "a.png".
  gchar* type_guess = g_content_type_guess(path, nullptr, 0, nullptr);
  gchar* mime = type_guess ? g_content_type_get_mime_type(type_guess) : nullptr;
  // Takes over contents, which is why it is missing from the frees below.
  GBytes* body = g_bytes_new_take(contents, length);
  finish(request, body, 200, "OK", mime ? mime : "application/octet-stream", true);
  g_bytes_unref(body);
  g_free(mime);
  g_free(type_guess);
  g_free(path);
}

}  // namespace orb::gui::windows
