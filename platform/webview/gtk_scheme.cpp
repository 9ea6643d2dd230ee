#include "platform/webview/gtk_scheme.h"

#include <libsoup/soup.h>

#include <optional>
#include <string>

#include "platform/webview/asset_reply.h"
#include "platform/webview/gtk_object.h"
#include "platform/webview/origin.h"
#include "platform/webview/shell.h"

namespace velkor::webview {
namespace {

// What the scheme handler reads, owned by the web context.
struct SchemeSource {
    std::span<const EmbeddedAsset> assets;
    std::string content_security_policy;
    std::string start_page;  // "/index.html"
};

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 const std::string& content_type, std::string body, const std::string& csp) {
    const Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(body.data(), body.size()));
    const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
    const GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    webkit_uri_scheme_response_set_status(response.get(), status, reason);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    // The response takes the headers over; they replace its own, so they carry the content type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply_headers(content_type, csp))
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with(WebKitURISchemeRequest* request, AssetReply reply, const std::string& csp) {
    finish_with(request, reply.status, reply.reason.c_str(), reply.content_type,
                std::move(reply.body), csp);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto& source = *static_cast<const SchemeSource*>(data);
    const std::string& csp = source.content_security_policy;
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path;
    const std::optional<Origin> origin = parse_origin(uri, false, &path);
    if (!origin || origin->scheme != kScheme || origin->host != "localhost") {
        finish_with(request, asset_not_found(), csp);
        return;
    }
    const GCharPtr unescaped(g_uri_unescape_string(path.c_str(), nullptr));
    finish_with(request,
                reply_for_asset(source.assets, unescaped ? unescaped.get() : "", source.start_page),
                csp);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string allowed = std::string(kOrigin) + "/";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr &&
        std::string_view(uri).starts_with(allowed)) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const AppConfig& config) {
    auto* source =
        new SchemeSource{config.assets, config.content_security_policy, "/" + config.window.url};
    webkit_web_context_register_uri_scheme(
        context, kScheme, serve_asset, source,
        [](gpointer data) { delete static_cast<SchemeSource*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

void keep_navigation_on_app(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

}  // namespace velkor::webview
