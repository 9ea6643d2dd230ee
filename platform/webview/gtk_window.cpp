// The web-view shell on GTK 3 + WebKitGTK 4.1: one window, the application scheme serving the
// embedded assets, the injected __SHELL__ object and the command bridge.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/host.h"
#include "platform/posix/prefix.h"
#include "platform/webview/host_path.h"
#include "platform/webview/shell.h"
#include "platform/webview/shell_script.h"

// The 4.1 API hands script messages over as WebKitJavascriptResult, marked deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace velkor::webview {
namespace {

using json = nlohmann::json;

std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Work handed to the main loop from any thread, run in the order it was posted.
class MainQueue {
  public:
    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        tasks_.push_back(std::move(task));
        if (!scheduled_) {
            scheduled_ = true;
            g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
        }
    }
    // Drops everything posted from now on (the process is ending).
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        tasks_.clear();
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

  private:
    static gboolean drain(gpointer self_ptr) {
        auto* self = static_cast<MainQueue*>(self_ptr);
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(self->mutex_);
                if (self->tasks_.empty() || self->closed_) {
                    self->scheduled_ = false;
                    return G_SOURCE_REMOVE;
                }
                task = std::move(self->tasks_.front());
                self->tasks_.pop_front();
            }
            try {
                task();
            } catch (...) {
                // A failing task must not unwind into GLib.
            }
        }
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool scheduled_ = false;
    bool closed_ = false;
};

}  // namespace

struct WebviewApp::Impl {
    AppConfig config;
    CommandHandler handler;
    std::shared_ptr<AppHandle> app_handle;
    // The queue outlives everything that may post to it: it is never freed while the process runs.
    MainQueue* queue = new MainQueue();
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool exiting = false;

    void evaluate(const std::string& script) {
        if (view == nullptr) return;
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
    void settle(int64_t id, bool ok, const std::string& value_js) {
        evaluate("window.__SHELL_IPC__&&window.__SHELL_IPC__.settle(" + std::to_string(id) + "," +
                 (ok ? "true" : "false") + "," + value_js + ")");
    }
    void answer(int64_t id, const Answer& a) {
        if (a.ok) {
            if (a.value.empty()) {
                settle(id, true, "null");
                return;
            }
            if (!json::accept(a.value)) {
                settle(id, false, dump(json("invalid JSON in the command's answer")));
                return;
            }
            settle(id, true, a.value);
        } else {
            settle(id, false, dump(json(a.value)));
        }
    }
    void exit_now(int code) {
        queue->close();
        std::fflush(stdout);
        std::fflush(stderr);
        host().exit_process(code);
    }
    // Ends the process once the web process has run every script sent before.
    void exit_after_delivery(int code) {
        if (exiting) return;
        exiting = true;
        auto* boxed = new int(code);
        webkit_web_view_evaluate_javascript(
            view, "0", -1, nullptr, nullptr, nullptr,
            [](GObject*, GAsyncResult*, gpointer data) {
                const int c = *static_cast<int*>(data);
                std::fflush(stdout);
                host().exit_process(c);
            },
            boxed);
        // The web process may hang; do not wait for it for ever.
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 2000,
            [](gpointer data) -> gboolean {
                host().exit_process(*static_cast<int*>(data));
                return G_SOURCE_REMOVE;
            },
            new int(code), nullptr);
    }

    std::function<void(Answer)> responder(int64_t id) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        MainQueue* q = queue;
        return [this, q, id, done](Answer a) {
            if (done->exchange(true)) return;
            q->post([this, id, a = std::move(a)] { answer(id, a); });
        };
    }

    void on_message(const std::string& text);
    void open_dialog(int64_t id, const json& options);
    void open_url(int64_t id, const json& args);
};

namespace {

class ShellHandle final : public AppHandle {
  public:
    explicit ShellHandle(WebviewApp::Impl* impl) : impl_(impl), queue_(impl->queue) {}
    void request_exit(int code) override {
        WebviewApp::Impl* impl = impl_;
        queue_->post([impl, code] { impl->exit_after_delivery(code); });
    }
    bool emit(std::string_view event, std::string payload_json) override {
        if (queue_->closed() || !json::accept(payload_json)) return false;
        WebviewApp::Impl* impl = impl_;
        queue_->post([impl, script = "window.__SHELL_IPC__&&window.__SHELL_IPC__.emit(" +
                                     dump(json(std::string(event))) + "," + payload_json +
                                     ")"] { impl->evaluate(script); });
        return true;
    }

  private:
    WebviewApp::Impl* impl_;
    MainQueue* queue_;
};

// "https://host[:port]/*" split into scheme, host and port.
struct Origin {
    std::string scheme;
    std::string host;
    int port = -1;
};

int default_port(const std::string& scheme) {
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return -1;
}

std::string lower(std::string s) {
    for (char& c : s) c = g_ascii_tolower(c);
    return s;
}

std::optional<Origin> parse_origin(const std::string& url, bool pattern, std::string* path) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return std::nullopt;
    std::optional<Origin> out;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    if (scheme != nullptr && host != nullptr && *host != '\0' &&
        g_uri_get_userinfo(uri) == nullptr) {
        Origin o{lower(scheme), lower(host), g_uri_get_port(uri)};
        if (o.port == -1) o.port = default_port(o.scheme);
        const std::string p = g_uri_get_path(uri);
        if (path != nullptr) *path = p;
        if (!pattern || (p == "/*" && g_uri_get_query(uri) == nullptr)) out = o;
    }
    g_uri_unref(uri);
    return out;
}

GdkPixbuf* pixbuf_from_png(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                                nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr) g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason,
                 const std::string& content_type, std::string body, const std::string& csp) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body.size());
    webkit_uri_scheme_response_set_status(response, status, reason);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    // The headers replace the response's own, so they carry the content type too.
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<WebviewApp::Impl*>(data);
    const std::string& csp = impl->config.content_security_policy;
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string path;
    std::optional<Origin> origin = parse_origin(uri, false, &path);
    if (!origin || origin->scheme != kScheme || origin->host != "localhost") {
        finish_with(request, 404, "Not Found", "text/plain", "not found", csp);
        return;
    }
    char* unescaped = g_uri_unescape_string(path.c_str(), nullptr);
    path = unescaped != nullptr ? unescaped : "";
    g_free(unescaped);
    if (path.empty() || path == "/") path = "/" + impl->config.window.url;
    const EmbeddedAsset* asset = find_asset(impl->config.assets, path);
    if (asset == nullptr) {
        finish_with(request, 404, "Not Found", "text/plain", "not found", csp);
        return;
    }
    std::optional<std::string> content = decode_asset(*asset);
    if (!content) {
        finish_with(request, 500, "Internal Server Error", "text/plain", "broken asset", csp);
        return;
    }
    finish_with(request, 200, "OK", std::string(content_type_for(path)), std::move(*content), csp);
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

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<WebviewApp::Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (value == nullptr || !jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    try {
        impl->on_message(message);
    } catch (...) {
        // Nothing may unwind into WebKit.
    }
}

}  // namespace

void WebviewApp::Impl::on_message(const std::string& text) {
    const json message = json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
        !message.contains("cmd") || !message["cmd"].is_string()) {
        return;
    }
    const int64_t id = message["id"].get<int64_t>();
    const std::string cmd = message["cmd"].get<std::string>();
    json args = message.contains("args") ? message["args"] : json::object();

    if (cmd == "plugin:dialog|open") {
        open_dialog(id, args.is_object() && args.contains("options") ? args["options"] : json());
        return;
    }
    if (cmd == "plugin:opener|open_url") {
        open_url(id, args);
        return;
    }
    auto respond = responder(id);
    Call call;
    call.name = cmd;
    call.args = std::move(args);
    call.respond = respond;
    call.app = app_handle;
    if (!handler || !handler(std::move(call))) {
        respond(Answer::failure("unknown command " + cmd));
    }
}

void WebviewApp::Impl::open_dialog(int64_t id, const json& options) {
    auto respond = responder(id);
    if (!config.dialog_open) {
        respond(Answer::failure("dialog.open not allowed"));
        return;
    }
    const bool directory = options.is_object() && options.value("directory", false) == true;
    std::string title;
    if (options.is_object() && options.contains("title") && options["title"].is_string()) {
        title = options["title"].get<std::string>();
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.empty() ? nullptr : title.c_str(), GTK_WINDOW(window),
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    // Start in the given folder (a Windows path), else in the home folder rather than "Recent".
    std::string start = g_get_home_dir();
    if (options.is_object() && options.contains("defaultPath") &&
        options["defaultPath"].is_string()) {
        if (auto folder = posix::Prefix(posix::prefix_from_environment())
                              .to_host(options["defaultPath"].get<std::string>())) {
            start = *folder;
        }
    }
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    auto* boxed = new std::function<void(Answer)>(std::move(respond));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* r = static_cast<std::function<void(Answer)>*>(data);
            std::string answer = "null";
            if (response == GTK_RESPONSE_ACCEPT) {
                char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                if (file != nullptr) {
                    answer = dump(json(windows_path_from_host(file)));
                    g_free(file);
                }
            }
            (*r)(Answer::success(answer));
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        boxed,
        [](gpointer data, GClosure*) { delete static_cast<std::function<void(Answer)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show(dialog);
}

void WebviewApp::Impl::open_url(int64_t id, const json& args) {
    auto respond = responder(id);
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
        respond(Answer::failure("invalid args `url` for command `open_url`"));
        return;
    }
    const std::string url = args["url"].get<std::string>();
    if (!url_in_scope(url, config.opener_scope)) {
        respond(Answer::failure("Not allowed to open url " + url));
        return;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "cannot open the URL";
        if (error != nullptr) g_error_free(error);
        respond(Answer::failure(text));
        return;
    }
    respond(Answer::success("null"));
}

bool url_in_scope(const std::string& url, const std::vector<std::string>& patterns) {
    std::string path;
    const std::optional<Origin> target = parse_origin(url, false, &path);
    if (!target) return false;
    for (const auto& pattern : patterns) {
        const std::optional<Origin> allowed = parse_origin(pattern, true, nullptr);
        if (allowed && allowed->scheme == target->scheme && allowed->host == target->host &&
            allowed->port == target->port) {
            return true;
        }
    }
    return false;
}

WebviewApp::WebviewApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebviewApp::~WebviewApp() = default;

std::shared_ptr<AppHandle> WebviewApp::handle() const {
    return impl_->app_handle;
}

namespace {

struct Identity {
    std::string identifier;
    std::string product_name;
};
Identity& identity() {
    static Identity id;
    return id;
}

// GTK is initialised once, by the first message box or window, with the application's identity.
bool toolkit_ready() {
    static int ready = -1;
    if (ready == -1) {
        if (!identity().identifier.empty()) g_set_prgname(identity().identifier.c_str());
        if (!identity().product_name.empty())
            g_set_application_name(identity().product_name.c_str());
        ready = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    }
    return ready == 1;
}

}  // namespace

void set_identity(const std::string& identifier, const std::string& product_name) {
    identity() = Identity{identifier, product_name};
}

std::expected<std::unique_ptr<WebviewApp>, std::string> WebviewApp::create(AppConfig config,
                                                                           CommandHandler handler) {
    if (identity().identifier.empty()) set_identity(config.identifier, config.product_name);
    if (!toolkit_ready()) {
        return std::unexpected("failed to initialize GTK: cannot open display");
    }
    if (find_asset(config.assets, "/" + config.window.url) == nullptr) {
        return std::unexpected("the window's page \"" + config.window.url +
                               "\" is not among the embedded assets");
    }
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->handler = std::move(handler);
    Impl* raw = impl.get();
    impl->app_handle = std::make_shared<ShellHandle>(raw);
    const WindowConfig& wc = impl->config.window;

    // The web context, the scheme and its security rules.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, raw, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(shell_script(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, (std::string("script-message-received::") + kMessageChannel).c_str(),
                     G_CALLBACK(on_script_message), raw);
    if (!webkit_user_content_manager_register_script_message_handler(content, kMessageChannel)) {
        return std::unexpected("cannot register the script message channel");
    }

    GtkWidget* view_widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                     "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(context);
    WebKitWebView* view = WEBKIT_WEB_VIEW(view_widget);
    raw->view = view;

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

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(
        view, "permission-request",
        G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
            webkit_permission_request_deny(request);
            return TRUE;
        }),
        nullptr);
    // window.close() from the page closes the window, and closing ends the process.
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                         static_cast<Impl*>(data)->exit_now(0);
                     }),
                     raw);

    // The window.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    raw->window = window;
    gtk_widget_set_name(window, wc.label.c_str());
    gtk_window_set_role(GTK_WINDOW(window), wc.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
    gtk_widget_set_size_request(view_widget, wc.width, wc.height);
    gtk_window_set_resizable(GTK_WINDOW(window), wc.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), wc.decorations ? TRUE : FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_NORMAL);
    if (wc.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    GList* icons = nullptr;
    for (const auto& asset : impl->config.icons) {
        if (!asset.path.ends_with(".png")) continue;
        if (auto png = decode_asset(asset)) {
            if (GdkPixbuf* pixbuf = pixbuf_from_png(*png)) icons = g_list_append(icons, pixbuf);
        }
    }
    if (icons != nullptr) {
        gtk_window_set_icon_list(GTK_WINDOW(window), icons);
        g_list_free_full(icons, g_object_unref);
    }

    if (!wc.maximizable) {
        // Ask the window manager to offer neither maximizing nor resizing; undo a maximize that
        // happens anyway.
        g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer) {
                             GdkWindow* gdk = gtk_widget_get_window(w);
                             gdk_window_set_functions(
                                 gdk,
                                 GdkWMFunction(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE | GDK_FUNC_RESIZE));
                         }),
                         nullptr);
        g_signal_connect(
            window, "window-state-event",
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
    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         static_cast<Impl*>(data)->exit_now(0);
                         return TRUE;
                     }),
                     raw);

    gtk_container_add(GTK_CONTAINER(window), view_widget);
    webkit_web_view_load_uri(view, (std::string(kOrigin) + "/" + wc.url).c_str());
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));

    return std::unique_ptr<WebviewApp>(new WebviewApp(std::move(impl)));
}

void WebviewApp::run() {
    gtk_main();
    // The loop only ends through exit paths; should it return, end as a closed window would.
    impl_->exit_now(0);
    std::_Exit(0);
}

bool message_box(const std::string& caption, const std::string& text, bool yes_no) {
    if (!toolkit_ready()) return false;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                               yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
    gtk_widget_show(icon);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Yes is the default button, as in the Windows message box.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                    yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return yes_no && response == GTK_RESPONSE_YES;
}

}  // namespace velkor::webview
