// The asset scheme: <scheme>://app/<path> serves the stored front end (decompressed,
// the security policy filled into pages), registered as secure and CORS-enabled. Main
// thread.
#include <string>

#include "platform/shell/shell.hpp"
#include "platform/shell/shell_impl.hpp"

namespace zelvane::platform::shell {

namespace {

// Answers one request of the asset scheme: it looks the path up in config.assets, decompresses the
// asset, fills the security policy into HTML, and finishes with either a 200 response or a GIO
// error. A missing path is looked up as "/".
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    const ShellConfig& config = impl->shell.config();
    const char* path = webkit_uri_scheme_request_get_path(request);
    const EmbeddedAsset* asset = find_asset(config.assets, path ? path : "/");
    if (!asset) {
        // An unknown path finishes the request with G_IO_ERROR_NOT_FOUND rather than with an HTTP
        // 404 response.
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto contents = decompress(*asset);
    if (!contents) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s", contents.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    std::string_view mime = mime_type(asset->path);
    bool html = mime.starts_with("text/html");
    // Only content whose type begins with text/html gets fill_csp and the Content-Security-Policy
    // header.
    if (html) *contents = fill_csp(std::move(*contents), config.csp);

    // The text is moved into a heap string that the GBytes owns without copying it; the free
    // function deletes the string when the last reference to the bytes goes.
    auto* heap = new std::string(std::move(*contents));
    GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
    GRef<GInputStream> stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    gint64 size = static_cast<gint64>(g_bytes_get_size(bytes));
    // The memory stream holds its own reference to the bytes, so dropping this one leaves the data
    // alive as long as the stream.
    g_bytes_unref(bytes);
    GRef<WebKitURISchemeResponse> response =
        GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    // mime is a string_view; copying it into a std::string gives the C calls below a
    // NUL-terminated string.
    std::string content_type(mime);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    if (html) soup_message_headers_append(headers, "Content-Security-Policy", config.csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_asset_scheme(Shell::Impl& impl) {
    const std::string& scheme = impl.shell.config().scheme;
    WebKitWebContext* context = impl.context.get();
    // The handler receives &impl as its data with no destroy notify, so impl must outlive the
    // context's use of the scheme.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, &impl, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // The scheme is registered as secure and CORS-enabled on the context's security manager, using
    // the same scheme name.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace zelvane::platform::shell
