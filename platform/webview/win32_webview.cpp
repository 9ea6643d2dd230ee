// The WebView2 web view inside the window: environment, controller and core web view made in
// turn (each step completes later, on this thread's messages), then its settings, the assets of
// the application's origin, the injected script, the message channel, navigation kept on the
// origin, and the start page.
#include <shlwapi.h>

#include <string_view>

#include "platform/webview/asset_reply.h"
#include "platform/webview/origin.h"
#include "platform/webview/shell_script.h"
#include "platform/webview/win32_app.h"
#include "platform/win32/webview2_loader.h"
#include "platform/win32/wide.h"

namespace velkor::webview {
namespace {

using Microsoft::WRL::ComPtr;
using win32::hresult_text;

using EnvironmentCompleted =
    Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
             IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
             ICoreWebView2Environment*>;
using ControllerCompleted = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     HRESULT, ICoreWebView2Controller*>;
using ScriptAdded = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             HRESULT, LPCWSTR>;
using ResourceRequested = Callback<ICoreWebView2WebResourceRequestedEventHandler,
                                   IID_ICoreWebView2WebResourceRequestedEventHandler,
                                   ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using MessageReceived = Callback<ICoreWebView2WebMessageReceivedEventHandler,
                                 IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationStarting = Callback<ICoreWebView2NavigationStartingEventHandler,
                                    IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = Callback<ICoreWebView2NewWindowRequestedEventHandler,
                                    IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*>;
using WindowCloseRequested =
    Callback<ICoreWebView2WindowCloseRequestedEventHandler,
             IID_ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>;
using PermissionRequested = Callback<ICoreWebView2PermissionRequestedEventHandler,
                                     IID_ICoreWebView2PermissionRequestedEventHandler,
                                     ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs*>;

// A string the runtime hands over (CoTaskMemAlloc'ed), as UTF-8.
std::string take_string(LPWSTR text) {
    std::string narrow = text ? win32::narrow(text) : std::string();
    CoTaskMemFree(text);
    return narrow;
}

std::expected<void, std::string> step(HRESULT result, const char* what) {
    if (SUCCEEDED(result)) return {};
    return std::unexpected(std::string("the web view refused ") + what + ": " +
                           hresult_text(result));
}

bool on_app_origin(std::string_view uri) {
    return uri.starts_with(std::string(kAppOrigin) + "/");
}

// The path of a request for the application's origin, unescaped; none for any other URL.
std::optional<std::string> app_path(const std::string& uri) {
    std::string path;
    const std::optional<Origin> origin = parse_origin(uri, false, &path);
    if (!origin || origin->scheme != "https" || origin->host != "velkor.localhost" ||
        origin->port != 443) {
        return std::nullopt;
    }
    std::wstring wide = win32::wide(path);
    wide.push_back(L'\0');
    if (FAILED(UrlUnescapeW(wide.data(), nullptr, nullptr,
                            URL_UNESCAPE_INPLACE | URL_UNESCAPE_AS_UTF8))) {
        return std::nullopt;
    }
    return win32::narrow(wide.c_str());
}

}  // namespace

std::expected<void, std::string> WebviewApp::Impl::start_web_view() {
    const auto completed = EnvironmentCompleted::make(
        [this](HRESULT result, ICoreWebView2Environment* created) -> HRESULT {
            on_environment(result, created);
            return S_OK;
        });
    return win32::create_environment(runtime, completed.Get());
}

void WebviewApp::Impl::on_environment(HRESULT result, ICoreWebView2Environment* created) {
    if (FAILED(result) || created == nullptr) {
        // The browser processes of a launcher that just ended may still hold the user data
        // folder: one more try after a moment, as the SDK's own loader makes.
        if (!environment_retried) {
            environment_retried = true;
            SetTimer(window, kEnvironmentRetryTimer, kEnvironmentRetryMs, nullptr);
            return;
        }
        failure = "the WebView2 runtime could not create its environment: " + hresult_text(result);
        return;
    }
    environment = created;
    const auto completed = ControllerCompleted::make(
        [this](HRESULT made_result, ICoreWebView2Controller* made) -> HRESULT {
            on_controller(made_result, made);
            return S_OK;
        });
    if (auto asked = step(environment->CreateCoreWebView2Controller(window, completed.Get()),
                          "to create its controller");
        !asked) {
        failure = asked.error();
    }
}

void WebviewApp::Impl::on_controller(HRESULT result, ICoreWebView2Controller* made) {
    if (FAILED(result) || made == nullptr) {
        failure = "the WebView2 runtime could not create the web view: " + hresult_text(result);
        return;
    }
    controller = made;
    if (auto stood = set_up_view(); !stood) failure = stood.error();
}

void WebviewApp::Impl::fit_view() {
    if (!controller) return;
    RECT client{};
    GetClientRect(window, &client);
    controller->put_Bounds(client);
}

std::expected<void, std::string> WebviewApp::Impl::set_up_view() {
    if (auto got = step(controller->get_CoreWebView2(&view), "its core web view"); !got) return got;
    fit_view();
    if (auto shown = step(controller->put_IsVisible(TRUE), "to show"); !shown) return shown;

    ComPtr<ICoreWebView2Settings> settings;
    if (auto got = step(view->get_Settings(&settings), "its settings"); !got) return got;
    // Zoom hot keys off; browser accelerator keys and file drop keep their defaults.
    if (auto off = step(settings->put_IsZoomControlEnabled(FALSE), "to turn zoom off"); !off) {
        return off;
    }
#ifdef NDEBUG
    if (auto off = step(settings->put_AreDefaultContextMenusEnabled(FALSE), "to drop its menus");
        !off) {
        return off;
    }
    if (auto off = step(settings->put_AreDevToolsEnabled(FALSE), "to drop its developer tools");
        !off) {
        return off;
    }
#endif

    EventRegistrationToken token{};
    const std::wstring filter = win32::wide(std::string(kAppOrigin) + "/*");
    if (auto added = step(view->AddWebResourceRequestedFilter(
                              filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL),
                          "the asset filter");
        !added) {
        return added;
    }
    if (auto added = step(
            view->add_WebResourceRequested(
                ResourceRequested::make([this](ICoreWebView2*,
                                               ICoreWebView2WebResourceRequestedEventArgs* args) {
                    on_resource_request(args);
                    return S_OK;
                }).Get(),
                &token),
            "the asset handler");
        !added) {
        return added;
    }

    // The start page is opened once the script is in place for its first document.
    const auto script_added = ScriptAdded::make([this](HRESULT result, LPCWSTR) -> HRESULT {
        if (FAILED(result)) {
            failure = "the web view refused the shell script: " + hresult_text(result);
            return S_OK;
        }
        const std::wstring start = win32::wide(std::string(kAppOrigin) + "/" + config.window.url);
        if (auto opened = step(view->Navigate(start.c_str()), "the start page"); !opened) {
            failure = opened.error();
            return S_OK;
        }
        ready = true;
        return S_OK;
    });
    if (auto added = step(view->AddScriptToExecuteOnDocumentCreated(
                              win32::wide(shell_script()).c_str(), script_added.Get()),
                          "the shell script");
        !added) {
        return added;
    }

    if (auto added = step(
            view->add_WebMessageReceived(
                MessageReceived::make([this](ICoreWebView2*,
                                             ICoreWebView2WebMessageReceivedEventArgs* args) {
                    // Calls come only from the application's own documents.
                    LPWSTR source = nullptr;
                    if (FAILED(args->get_Source(&source)) || !on_app_origin(take_string(source))) {
                        return S_OK;
                    }
                    LPWSTR text = nullptr;
                    // Only strings are calls (the shell script posts JSON text).
                    if (FAILED(args->TryGetWebMessageAsString(&text))) return S_OK;
                    on_message(take_string(text));
                    return S_OK;
                }).Get(),
                &token),
            "the message channel");
        !added) {
        return added;
    }
    if (auto added =
            step(view->add_NavigationStarting(
                     NavigationStarting::make([](ICoreWebView2*,
                                                 ICoreWebView2NavigationStartingEventArgs* args) {
                         LPWSTR uri = nullptr;
                         const bool known = SUCCEEDED(args->get_Uri(&uri));
                         if (!known || !on_app_origin(take_string(uri))) {
                             args->put_Cancel(TRUE);
                         }
                         return S_OK;
                     }).Get(),
                     &token),
                 "the navigation guard");
        !added) {
        return added;
    }
    if (auto added =
            step(view->add_NewWindowRequested(
                     NewWindowRequested::make([](ICoreWebView2*,
                                                 ICoreWebView2NewWindowRequestedEventArgs* args) {
                         // Handled with no window given: nothing opens.
                         args->put_Handled(TRUE);
                         return S_OK;
                     }).Get(),
                     &token),
                 "the new-window guard");
        !added) {
        return added;
    }
    // The page's window.close(): the runtime closes nothing itself; the window closes, which ends
    // the launcher.
    if (auto added = step(view->add_WindowCloseRequested(
                              WindowCloseRequested::make([this](ICoreWebView2*, IUnknown*) {
                                  PostMessageW(window, WM_CLOSE, 0, 0);
                                  return S_OK;
                              }).Get(),
                              &token),
                          "the close handler");
        !added) {
        return added;
    }
    // The page asks for no permission; any request is denied. A runtime without the event
    // still hosts the page.
    view->add_PermissionRequested(
        PermissionRequested::make([](ICoreWebView2*,
                                     ICoreWebView2PermissionRequestedEventArgs* args) {
            args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
            return S_OK;
        }).Get(),
        &token);
    return {};
}

void WebviewApp::Impl::on_resource_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    LPWSTR uri = nullptr;
    if (FAILED(args->get_Request(&request)) || FAILED(request->get_Uri(&uri))) return;
    const std::optional<std::string> path = app_path(take_string(uri));
    AssetReply reply =
        path ? reply_for_asset(config.assets, *path, "/" + config.window.url) : asset_not_found();

    ComPtr<IStream> body;
    body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(reply.body.data()),
                                  static_cast<UINT>(reply.body.size())));
    std::string header_lines;
    for (const auto& [name, value] :
         reply_headers(reply.content_type, config.content_security_policy)) {
        if (!header_lines.empty()) header_lines += "\r\n";
        header_lines += name + ": " + value;
    }
    const std::wstring headers = win32::wide(header_lines);
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(environment->CreateWebResourceResponse(body.Get(), reply.status,
                                                         win32::wide(reply.reason).c_str(),
                                                         headers.c_str(), &response))) {
        args->put_Response(response.Get());
    }
}

}  // namespace velkor::webview
