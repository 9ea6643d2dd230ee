// Ending the process: at once when the window closes, or on request once the page has seen
// every answer and event sent before.
#include <cstdio>

#include "platform/host.h"
#include "platform/webview/gtk_app.h"

namespace velkor::webview {

void WebviewApp::Impl::exit_now(int code) {
    queue->close();
    std::fflush(stdout);
    std::fflush(stderr);
    host().exit_process(code);
}

// The web process runs scripts in the order they were sent, so the answer to one more script
// means the earlier ones have run.
void WebviewApp::Impl::exit_after_delivery(int code) {
    if (exiting) return;
    exiting = true;
    webkit_web_view_evaluate_javascript(
        view, "0", -1, nullptr, nullptr, nullptr,
        [](GObject*, GAsyncResult*, gpointer data) {
            std::fflush(stdout);
            host().exit_process(GPOINTER_TO_INT(data));
        },
        GINT_TO_POINTER(code));
    // The web process may hang; do not wait for it for ever.
    g_timeout_add(
        2000,
        [](gpointer data) -> gboolean {
            host().exit_process(GPOINTER_TO_INT(data));
            return G_SOURCE_REMOVE;
        },
        GINT_TO_POINTER(code));
}

}  // namespace velkor::webview
