/*
 * Answers the web views' requests for the page's scheme from a compiled asset table. Registration
 * ties one PageServer to the context; each request then goes through serve, which checks the
 * origin, looks up the path and takes the unpacked bytes from the server's cache. Successes and
 * errors alike leave through respond, so error pages carry the policy header too.
 */
#include "shell/gtk/page_scheme.hpp"

#include <libsoup/soup.h>

#include <map>
#include <memory>

namespace kw::shell::gtk {
namespace {

struct PageServer {
  const config::AssetContainer* assets;
  std::string policy;
  std::map<std::string, GBytes*, std::less<>> decompressed;  // kept for the process

  // The cache keeps the reference, so callers must not unref the result. A failed decompression
  // gives null and is not stored, so the next request tries again.
  GBytes* bytes_of(const config::Asset& asset) {
    if (auto it = decompressed.find(asset.path); it != decompressed.end()) return it->second;
    auto text = config::decompress(asset);
    if (!text) return nullptr;
    GBytes* bytes = g_bytes_new(text->data(), text->size());
    decompressed.emplace(std::string(asset.path), bytes);
    return bytes;
  }
};

void respond(WebKitURISchemeRequest* request, const PageServer& server, guint status, const char* reason,
             GBytes* body, std::string_view mime) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", server.policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes over the headers here, which is why only the response and the stream are
  // unreferenced below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void respond_text(WebKitURISchemeRequest* request, const PageServer& server, guint status, const char* reason) {
  // The bytes point at `reason` without copying it, so it must be a string literal or live as
  // long.
  GBytes* body = g_bytes_new_static(reason, std::char_traits<char>::length(reason));
  respond(request, server, status, reason, body, "text/plain");
  g_bytes_unref(body);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto& server = *static_cast<PageServer*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const config::Asset* asset = uri && path && is_page_origin(uri) ? server.assets->find(path) : nullptr;
  if (!asset) return respond_text(request, server, 404, "Not Found");
  GBytes* body = server.bytes_of(*asset);
  if (!body) return respond_text(request, server, 500, "Internal Server Error");
  respond(request, server, 200, "OK", body, asset->mime);
}

}  // namespace

std::string page_url(std::string_view record_url) {
  std::string url(page_origin);
  if (!record_url.starts_with('/')) url += '/';
  url += record_url;
  return url;
}

bool is_page_origin(std::string_view uri) {
  const std::string prefix = std::string(page_origin) + "/";
  return uri.starts_with(prefix);
}

void register_page_scheme(WebKitWebContext* context, const config::AssetContainer& assets, std::string policy) {
  // Never freed, as no destroy callback is registered below; it only borrows `assets`, which must
  // outlive every request.
  auto* server = new PageServer{&assets, std::move(policy), {}};
  const std::string scheme(page_scheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, server, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace kw::shell::gtk
