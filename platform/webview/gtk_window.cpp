// The web-view shell's one window on GTK 3 + WebKitGTK 4.1: the web view with its context, the
// injected __SHELL__ script and its settings, inside a toplevel window shaped by the configuration.
#include <cstdlib>

#include "platform/webview/asset_reply.h"
#include "platform/webview/gtk_app.h"
#include "platform/webview/gtk_icons.h"
#include "platform/webview/gtk_scheme.h"
#include "platform/webview/gtk_toolkit.h"
#include "platform/webview/shell_script.h"

namespace velkor::webview {
namespace {

void lock_down(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    g_signal_connect(
        view, "permission-request",
        G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
            webkit_permission_request_deny(request);
            return TRUE;
        }),
        nullptr);
}

void shape_window(GtkWindow* window, const WindowConfig& wc) {
    gtk_widget_set_name(GTK_WIDGET(window), wc.label.c_str());
    gtk_window_set_role(window, wc.label.c_str());
    gtk_window_set_title(window, wc.title.c_str());
    gtk_window_set_default_size(window, wc.width, wc.height);
    gtk_window_set_resizable(window, wc.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(window, wc.decorations ? TRUE : FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NORMAL);
    if (wc.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (wc.maximizable) return;
    // Ask the window manager to offer neither maximizing nor resizing; undo a maximize that
    // happens anyway.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                         GdkWindow* gdk = gtk_widget_get_window(w);
                         gdk_window_set_functions(
                             gdk,
                             GdkWMFunction(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE | GDK_FUNC_RESIZE));
                     }),
                     nullptr);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* e, gpointer) -> gboolean {
                         if (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) {
                             gtk_window_unmaximize(GTK_WINDOW(w));
                         }
                         if (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) {
                             gtk_window_unfullscreen(GTK_WINDOW(w));
                         }
                         return FALSE;
                     }),
                     nullptr);
}

}  // namespace

WebviewApp::Impl::~Impl() {
    queue->close();
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
    // Destroying the window disposes of the view, and with them their handlers.
    if (window != nullptr) gtk_widget_destroy(window);
}

WebviewApp::WebviewApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebviewApp::~WebviewApp() = default;

std::shared_ptr<AppHandle> WebviewApp::handle() const {
    return impl_->app_handle;
}

std::expected<std::unique_ptr<WebviewApp>, std::string> WebviewApp::create(AppConfig config,
                                                                           CommandHandler handler) {
    if (!identity_set()) set_identity(config.identifier, config.product_name);
    if (!toolkit_ready()) {
        return std::unexpected("failed to initialize GTK: cannot open display");
    }
    if (auto page = check_start_page(config); !page) return std::unexpected(page.error());
    // From here on `impl` owns what is made: a failure returns and it cleans up.
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->handler = std::move(handler);
    impl->app_handle = make_app_handle(impl.get());
    const WindowConfig& wc = impl->config.window;

    const GObjectPtr<WebKitWebContext> context(webkit_web_context_new_ephemeral());
    register_app_scheme(context.get(), impl->config);

    impl->content.reset(webkit_user_content_manager_new());
    const Owned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(shell_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(impl->content.get(), script.get());
    if (!impl->connect_script_messages()) {
        return std::unexpected("cannot register the script message channel");
    }

    // The window takes the view over as soon as it is made, so the view never floats unowned.
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view_widget =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                "user-content-manager", impl->content.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(impl->window), view_widget);
    impl->view = WEBKIT_WEB_VIEW(view_widget);

    lock_down(impl->view);
    keep_navigation_on_app(impl->view);
    // window.close() from the page closes the window, and closing ends the process.
    g_signal_connect(impl->view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         static_cast<Impl*>(data)->exit_now(0);
                     }),
                     impl.get());

    GtkWindow* window = GTK_WINDOW(impl->window);
    shape_window(window, wc);
    gtk_widget_set_size_request(view_widget, wc.width, wc.height);
    set_window_icons(window, impl->config.icons);
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<Impl*>(data)->exit_now(0);
                         return TRUE;
                     }),
                     impl.get());

    webkit_web_view_load_uri(impl->view, (std::string(kOrigin) + "/" + wc.url).c_str());
    gtk_widget_show_all(impl->window);
    gtk_window_present(window);

    return std::unique_ptr<WebviewApp>(new WebviewApp(std::move(impl)));
}

void WebviewApp::run() {
    gtk_main();
    // The loop only ends through exit paths; should it return, end as a closed window would.
    impl_->exit_now(0);
    std::_Exit(0);
}

}  // namespace velkor::webview
