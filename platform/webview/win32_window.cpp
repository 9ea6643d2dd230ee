// The web-view shell's one window on Win32: per-monitor DPI aware, its client area the configured
// logical size at the monitor's DPI, centred on the monitor's work area, with the application
// icon of the executable's resources. COM is single-threaded on this, the UI thread.
#include <cstdio>
#include <cstdlib>

#include "platform/host.h"
#include "platform/webview/asset_reply.h"
#include "platform/webview/win32_app.h"
#include "platform/win32/host_error.h"
#include "platform/win32/webview2_loader.h"
#include "platform/win32/wide.h"

namespace velkor::webview {
namespace {

constexpr wchar_t kWindowClass[] = L"VelkorWindow";
// The icon group of the executable (IDI_APPLICATION's number).
constexpr WORD kIconGroup = 32512;
constexpr UINT kExitTimeoutMs = 2000;

// Once per process, before the first window or message box. The call for per-monitor awareness
// v2 came with Windows 10 1703 and is looked up, so that 1607 still starts: per-monitor aware
// there through shcore, else system aware.
void become_dpi_aware() {
    static const bool done = [] {
        using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
        const auto set_context = reinterpret_cast<SetContext>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
        if (set_context != nullptr && (set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ||
                                       set_context(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE))) {
            return true;
        }
        // PROCESS_PER_MONITOR_DPI_AWARE of shcore's SetProcessDpiAwareness.
        using SetAwareness = HRESULT(WINAPI*)(int);
        const HMODULE shcore = LoadLibraryW(L"shcore.dll");
        const auto set_awareness = shcore ? reinterpret_cast<SetAwareness>(reinterpret_cast<void*>(
                                                GetProcAddress(shcore, "SetProcessDpiAwareness")))
                                          : nullptr;
        if (set_awareness != nullptr && SUCCEEDED(set_awareness(2))) return true;
        return SetProcessDPIAware() != FALSE;
    }();
    (void)done;
}

// The window's size for a client area of the configured logical size at `dpi`.
SIZE window_size(const WindowConfig& wc, DWORD style, UINT dpi) {
    RECT rect{0, 0, MulDiv(wc.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
              MulDiv(wc.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
    AdjustWindowRectExForDpi(&rect, style, FALSE, 0, dpi);
    return {rect.right - rect.left, rect.bottom - rect.top};
}

DWORD window_style(const WindowConfig& wc) {
    DWORD style = wc.decorations ? WS_OVERLAPPED | WS_CAPTION : WS_POPUP;
    style |= WS_SYSMENU | WS_MINIMIZEBOX;
    if (wc.resizable) style |= WS_THICKFRAME;
    if (wc.maximizable) style |= WS_MAXIMIZEBOX;
    return style;
}

// The window's rectangle for a client area of the configured logical size at `dpi`, centred on
// the work area (its top left corner kept inside it).
RECT placed_rect(const WindowConfig& wc, DWORD style, UINT dpi, const RECT& work) {
    const SIZE size = window_size(wc, style, dpi);
    const LONG width = size.cx;
    const LONG height = size.cy;
    LONG left = work.left + (work.right - work.left - width) / 2;
    LONG top = work.top + (work.bottom - work.top - height) / 2;
    if (!wc.center) {
        left = work.left;
        top = work.top;
    }
    if (left < work.left) left = work.left;
    if (top < work.top) top = work.top;
    return {left, top, left + width, top + height};
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* impl = reinterpret_cast<WebviewApp::Impl*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (impl != nullptr) {
        try {
            if (const auto result = impl->on_window_message(message, wparam, lparam))
                return *result;
        } catch (...) {
            // Nothing may unwind into the system's dispatch.
        }
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool register_window_class() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    // The executable's icon group; a program without one (a test program) gets the system's.
    window_class.hIcon = static_cast<HICON>(LoadImageW(
        instance, MAKEINTRESOURCEW(kIconGroup), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
    window_class.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconGroup),
                                                         IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                         GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    return RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

WebviewApp::Impl::~Impl() {
    queue->close();
    // Destroying the window below must not end the process as a closed window does.
    if (window != nullptr) SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    if (controller) controller->Close();
    view.Reset();
    controller.Reset();
    environment.Reset();
    if (window != nullptr) DestroyWindow(window);
    if (big_icon != nullptr) DestroyIcon(big_icon);
    if (small_icon != nullptr) DestroyIcon(small_icon);
}

std::expected<void, std::string> WebviewApp::Impl::make_window() {
    if (!register_window_class()) {
        return std::unexpected("cannot register the window class: " + win32::last_error().text());
    }
    const WindowConfig& wc = config.window;
    const DWORD style = window_style(wc);
    // The window opens on the primary monitor: made there first, so that it takes that
    // monitor's DPI, then sized and centred for it.
    const HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) {
        return std::unexpected("cannot read the monitor's work area: " +
                               win32::last_error().text());
    }
    window = CreateWindowExW(0, kWindowClass, win32::wide(wc.title).c_str(), style,
                             info.rcWork.left, info.rcWork.top, wc.width, wc.height, nullptr,
                             nullptr, GetModuleHandleW(nullptr), this);
    if (window == nullptr) {
        const DWORD error = GetLastError();
        return std::unexpected(error == ERROR_SUCCESS
                                   ? std::string("cannot create the window (no display?)")
                                   : "cannot create the window: " + os_error(int(error)).text());
    }
    const UINT dpi = GetDpiForWindow(window);
    const RECT rect = placed_rect(wc, style, dpi, info.rcWork);
    SetWindowPos(window, nullptr, rect.left, rect.top, rect.right - rect.left,
                 rect.bottom - rect.top, SWP_NOZORDER | SWP_NOACTIVATE);
    set_icons(dpi);
    queue->attach(window);
    return {};
}

// A suggested rectangle may still miss the client size by the frame's change (a system that
// scaled the whole window): the window grows or shrinks by the difference, its corner kept.
void WebviewApp::Impl::size_client(UINT dpi) {
    RECT client{}, frame{};
    GetClientRect(window, &client);
    GetWindowRect(window, &frame);
    const int dx = MulDiv(config.window.width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI) -
                   (client.right - client.left);
    const int dy = MulDiv(config.window.height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI) -
                   (client.bottom - client.top);
    if (dx == 0 && dy == 0) return;
    SetWindowPos(window, nullptr, 0, 0, frame.right - frame.left + dx,
                 frame.bottom - frame.top + dy, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
}

// The big and the small icon at the sizes the system uses at this DPI.
void WebviewApp::Impl::set_icons(UINT dpi) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    auto load = [&](int width_metric, int height_metric) {
        return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconGroup), IMAGE_ICON,
                                             GetSystemMetricsForDpi(width_metric, dpi),
                                             GetSystemMetricsForDpi(height_metric, dpi), 0));
    };
    auto replace = [&](HICON& held, HICON icon, WPARAM which) {
        if (icon == nullptr) return;
        SendMessageW(window, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
        if (held != nullptr) DestroyIcon(held);
        held = icon;
    };
    replace(big_icon, load(SM_CXICON, SM_CYICON), ICON_BIG);
    replace(small_icon, load(SM_CXSMICON, SM_CYSMICON), ICON_SMALL);
}

std::optional<LRESULT> WebviewApp::Impl::on_window_message(UINT message, WPARAM wparam,
                                                           LPARAM lparam) {
    switch (message) {
        case kRunPosted:
            queue->run_posted();
            return 0;
        case WM_SIZE:
            fit_view();
            return 0;
        case WM_MOVE:
        case WM_MOVING:
            // The web view places its pop-ups and accessibility tree from the window's position.
            if (controller) controller->NotifyParentWindowPositionChanged();
            return std::nullopt;
        case WM_GETDPISCALEDSIZE: {
            // The window's size at the new DPI for the exact client area, instead of the system's
            // linear scaling of the whole window with its frame.
            auto* size = reinterpret_cast<SIZE*>(lparam);
            *size =
                window_size(config.window, static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE)),
                            static_cast<UINT>(wparam));
            return TRUE;
        }
        case WM_DPICHANGED: {
            const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(window, nullptr, suggested->left, suggested->top,
                         suggested->right - suggested->left, suggested->bottom - suggested->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            size_client(HIWORD(wparam));
            set_icons(HIWORD(wparam));
            fit_view();
            return 0;
        }
        case WM_SETFOCUS:
            if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_TIMER:
            if (wparam == kEnvironmentRetryTimer) {
                KillTimer(window, kEnvironmentRetryTimer);
                if (auto started = start_web_view(); !started) failure = started.error();
                return 0;
            }
            if (wparam != kExitTimer) return std::nullopt;
            // The page did not confirm in time that it had its answers; end anyway.
            exit_now(exit_code);
        case WM_CLOSE:
        case WM_DESTROY:
            exit_now(0);
        default:
            return std::nullopt;
    }
}

void WebviewApp::Impl::exit_now(int code) {
    queue->close();
    std::fflush(stdout);
    std::fflush(stderr);
    host().exit_process(code);
    std::_Exit(code);
}

// The web view hands messages and scripts to the page in the order they were sent, so the
// result of one more script means the page has seen every answer and event before it.
void WebviewApp::Impl::exit_after_delivery(int code) {
    if (exiting) return;
    exiting = true;
    exit_code = code;
    SetTimer(window, kExitTimer, kExitTimeoutMs, nullptr);
    const auto done =
        Callback<ICoreWebView2ExecuteScriptCompletedHandler,
                 IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT,
                 LPCWSTR>::make([this](HRESULT, LPCWSTR) -> HRESULT { exit_now(exit_code); });
    if (!view || FAILED(view->ExecuteScript(L"0", done.Get()))) exit_now(code);
}

WebviewApp::WebviewApp(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebviewApp::~WebviewApp() = default;

std::shared_ptr<AppHandle> WebviewApp::handle() const {
    return impl_->app_handle;
}

std::expected<std::unique_ptr<WebviewApp>, std::string> WebviewApp::create(AppConfig config,
                                                                           CommandHandler handler) {
    become_dpi_aware();
    // Single-threaded COM with OLE (the web view's drag and drop) on the UI thread.
    if (const HRESULT ole = OleInitialize(nullptr); FAILED(ole)) {
        return std::unexpected("cannot initialize COM on the UI thread: " +
                               win32::hresult_text(ole));
    }
    if (auto page = check_start_page(config); !page) return std::unexpected(page.error());
    // From here on `impl` owns what is made: a failure returns and it cleans up.
    auto impl = std::make_unique<Impl>();
    // The runtime first: without one no window is made.
    auto runtime = win32::load_runtime(config.identifier);
    if (!runtime) return std::unexpected(runtime.error());
    impl->runtime = std::move(*runtime);
    impl->config = std::move(config);
    impl->handler = std::move(handler);
    impl->app_handle = make_app_handle(impl.get());
    if (auto made = impl->make_window(); !made) return std::unexpected(made.error());
    if (auto started = impl->start_web_view(); !started) return std::unexpected(started.error());
    // The runtime answers through this thread's messages: wait until the web view stands.
    while (!impl->ready && !impl->failure) {
        MSG message;
        if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
            impl->failure = "the message loop ended while the web view was being created";
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (impl->failure) return std::unexpected(*impl->failure);
    ShowWindow(impl->window, SW_SHOWNORMAL);
    UpdateWindow(impl->window);
    SetForegroundWindow(impl->window);
    return std::unique_ptr<WebviewApp>(new WebviewApp(std::move(impl)));
}

void WebviewApp::run() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The loop only ends through exit paths; should it return, end as a closed window would.
    impl_->exit_now(0);
    std::_Exit(0);
}

// Start-up's first call: the message boxes before the window are DPI aware too.
void set_identity(const std::string&, const std::string&) {
    become_dpi_aware();
}

}  // namespace velkor::webview
