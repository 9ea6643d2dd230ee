#pragma once
// The application scheme: the embedded assets served to the web view, and navigation kept on them.
#include <webkit2/webkit2.h>

#include "platform/webview/app_config.h"

namespace velkor::webview {

// Serves `config.assets` under the application scheme of `context`, each answer with the content
// security policy; the empty path is the window's page. The context keeps its own copy of what it
// needs.
void register_app_scheme(WebKitWebContext* context, const AppConfig& config);

// Lets the view navigate only within the application origin; new windows and other URLs are
// ignored.
void keep_navigation_on_app(WebKitWebView* view);

}  // namespace velkor::webview
