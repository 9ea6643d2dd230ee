// A stand-in for the WebView2 runtime, loaded by the launcher's loader from
// <WEBVIEW2_BROWSER_EXECUTABLE_FOLDER>\EBWebView\x64\EmbeddedBrowserWebView.dll. It renders
// nothing. It records what the launcher asks of it and drives the page's side of the contract
// from a script, as JSON lines in a log:
//
//   VELKOR_STANDIN_DIR     a folder: each process that loads the runtime takes the next session
//                          number K there and writes session-K.jsonl (bodies beside it)
//   VELKOR_STANDIN_SCRIPT  a JSON file {"sessions": [[action, ...], ...]}; session K runs the
//                          K-th list once the launcher has navigated
//   VELKOR_STANDIN_BRIDGE  "host:port" of a browser engine on the host (tests/bridge/): the page
//                          runs there, and what it does reaches the launcher as it would from
//                          the runtime; what the launcher asks of the web view goes there
//   VELKOR_STANDIN_FAIL    "call": the entry point fails; "environment" or "controller": that
//                          completion handler gets E_FAIL and no object; "environment_once": the
//                          process's first environment fails as on a user data folder whose
//                          browser processes are still ending (ERROR_INVALID_STATE)
//
// Actions: {"do": "assets", "paths": [...]} requests each path of the application's origin
// through WebResourceRequested; {"do": "call", "cmd", "args"} posts what the page's script posts
// and waits for the answer (with "source", as posted by a document of another origin);
// {"do": "raw_message", "text"} posts a text as it is (also with "source"); {"do": "measure"}
// records the window as Win32 reports it; {"do": "navigate_outside", "uri"},
// {"do": "new_window", "uri"}; {"do": "move", "x", "y"} moves the window; {"do": "dpi_changed",
// "dpi"} sends WM_GETDPISCALEDSIZE and WM_DPICHANGED as Windows does; {"do": "window_close"}
// raises WindowCloseRequested as the page's window.close() does; {"do": "close"} closes the
// window. Each action may give "timeout_s" for what follows it.
// Completion handlers and events run later on the UI thread, as the real runtime runs them: a
// posted message reaches the page ("answer" in the log) after everything posted before it, and a
// script runs and completes after every message posted before it.
#include <WebView2.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "standin/bridge.h"
#include "standin/com.h"
#include "standin/objects.h"

namespace standin {
namespace {

using nlohmann::json;

// The private message the queue window answers by running a posted task; an id above WM_APP keeps
// it clear of messages Windows itself sends.
constexpr UINT kRun = WM_APP + 1;
// Id of the one timer the queue window uses; setting it again replaces the running countdown
// instead of adding a second one.
constexpr UINT_PTR kTimeoutTimer = 1;
// Used by arm_timeout when an action gives no "timeout_s".
constexpr int kDefaultTimeoutSeconds = 120;
// Prefixed to each asset path, so "/app.js" becomes the absolute URI the filters are matched
// against.
constexpr const wchar_t* kOrigin = L"https://velkor.localhost";

// Reads a variable into a buffer of 32768 wide characters, the largest value Windows allows; an
// unset, empty or oversized variable all come back as an empty string, so callers treat them
// alike.
std::string env(const char* name) {
    wchar_t value[32768];
    const DWORD n = GetEnvironmentVariableW(wide(name).c_str(), value, 32768);
    // When the value does not fit, GetEnvironmentVariableW returns the size it needs, which is at
    // least the buffer size, so n >= 32768 is treated as absent rather than read past the copied
    // text.
    return n > 0 && n < 32768 ? narrow(std::wstring_view(value, n)) : std::string();
}

// None when the file cannot be opened.
std::optional<std::string> read_file(const std::string& path) {
    // Opened through the wide path so the name reaches the wide-character open; binary mode keeps
    // the bytes unchanged, with no newline translation.
    std::ifstream in(wide(path).c_str(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The session's log: one JSON object a line, each with its sequence number and the process id.
class Log {
  public:
    // Takes the first k in 0..999 whose session-k.jsonl can be created; CREATE_NEW fails on an
    // existing file, so processes sharing one folder each get their own k with no other
    // coordination. Does nothing with an empty folder or once a file is open; if no k can be
    // created (for example the folder is missing), the log stays closed and session() stays -1.
    void open(const std::string& dir) {
        if (dir.empty() || file_ != INVALID_HANDLE_VALUE) return;
        for (int k = 0; k < 1000; ++k) {
            const std::string path = dir + "\\session-" + std::to_string(k) + ".jsonl";
            HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            // Any failure, not only an existing file, moves on to the next number.
            if (h == INVALID_HANDLE_VALUE) continue;
            file_ = h;
            session_ = k;
            stem_ = dir + "\\session-" + std::to_string(k);
            return;
        }
    }
    // -1 while no log file is open; the entry point then loads no script.
    int session() const { return session_; }
    // A file beside the log for bytes the log refers to.
    std::string side_file(const std::string& suffix) const { return stem_ + "-" + suffix; }

    // Stamps type, seq and pid on the entry; seq advances even with no open file, so the numbers
    // count every write of the process. Each line is flushed at once so a process that is killed
    // still leaves every line it wrote.
    void write(const char* type, json entry = json::object()) {
        entry["type"] = type;
        entry["seq"] = seq_++;
        entry["pid"] = GetCurrentProcessId();
        if (file_ == INVALID_HANDLE_VALUE) return;
        // -1 gives a single line with no indentation; error_handler_t::replace turns invalid UTF-8
        // in strings into replacement characters instead of throwing from dump.
        const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
        DWORD written = 0;
        WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        FlushFileBuffers(file_);
    }

  private:
    // INVALID_HANDLE_VALUE means no file is open; write then drops lines.
    HANDLE file_ = INVALID_HANDLE_VALUE;
    int session_ = -1;
    // The log's path without ".jsonl"; side_file appends "-" and a suffix to it, e.g.
    // "session-2-asset-0".
    std::string stem_;
    int seq_ = 0;
};

// Handlers of one event with their tokens.
template <class H>
class Handlers {
  public:
    // Tokens start at 1 and only grow, so one is never handed out twice in a list; the Ref holds
    // the handler for as long as it stays registered.
    void add(H* handler, EventRegistrationToken* token) {
        token->value = ++next_;
        list_.emplace_back(token->value, Ref<H>(handler));
    }
    // A token that is not registered leaves the list as it is.
    void remove(EventRegistrationToken token) {
        std::erase_if(list_, [&](const auto& e) { return e.first == token.value; });
    }
    // Calls each handler with the same arguments in registration order; their HRESULTs are
    // ignored.
    template <class... A>
    void invoke(A... args) {
        // Iterating the copy keeps the loop valid when a handler adds or removes handlers; a
        // handler removed during the loop still gets this call, and the copy's Refs keep it alive
        // until the loop ends.
        auto copy = list_;  // a handler may remove itself
        for (auto& [token, h] : copy) h->Invoke(args...);
    }
    // The number of registrations, written into log entries as "handlers".
    size_t size() const { return list_.size(); }

  private:
    std::vector<std::pair<INT64, Ref<H>>> list_;
    INT64 next_ = 0;
};

class WebView;
class Controller;

// What the runtime of this process holds: its log, the UI thread's queue, the session's script.
struct Runtime {
    Log log;
    // Set by make_queue to the thread that first called the entry point; on_ui_thread compares
    // against it.
    DWORD ui_thread = 0;
    // A message-only window; its procedure runs posted tasks and handles the time-out timer.
    HWND queue = nullptr;
    // The session's list from the script; next_action is the index of the one to run next and is
    // advanced before that action runs.
    json actions = json::array();
    size_t next_action = 0;
    // The window given to CreateCoreWebView2Controller; measure, move, dpi_changed, close and the
    // time-out all act on it.
    HWND parent = nullptr;
    // Not owning; set when a controller is made and used by run_next_action and the bridge
    // callback.
    WebView* webview = nullptr;
    // The call whose answer is awaited, if any.
    std::optional<int> awaited_id;
    // Holds id, cmd and args of the latest call; it is copied into the "answer" entry and written
    // as "waiting_for" when the timer fires.
    json awaited_call;
    // Call ids start at 1 and rise with each "call" action; an answer must carry the same id.
    int next_call_id = 1;
    // Navigation ids start at 1 and are shared by scripted and bridged navigations.
    UINT64 next_navigation = 1;
    // Numbers the side files of response bodies across all "assets" actions of the session.
    int assets_done = 0;
    // Counts calls of the entry point that reach its posted completion; attempt 1 is the one
    // "environment_once" fails.
    int environments = 0;
    // What the page needs from the launcher when it runs in a bridged engine.
    std::vector<std::string> document_scripts;
    RECT bounds{};
    // Set only by a bridged Navigate; put_Bounds forwards sizes to the bridge only from then on.
    bool navigated = false;
    // Completion handlers of bridged scripts by id, each removed when its "exec_done" arrives.
    std::map<int, Ref<ICoreWebView2ExecuteScriptCompletedHandler>> running_scripts;
    int next_script = 1;
};

// A function-local static is built on first use, so the state exists before any other code of the
// library touches it.
Runtime& runtime() {
    static Runtime r;
    return r;
}

// Runs f later on the UI thread, from its message loop.
void post(std::function<void()> f) {
    auto* task = new std::function<void()>(std::move(f));
    if (!PostMessageW(runtime().queue, kRun, 0, reinterpret_cast<LPARAM>(task))) delete task;
}

// Logs "wrong_thread" with the method's name; ExecuteScript, PostWebMessageAsJson and
// NotifyParentWindowPositionChanged then refuse, while put_Bounds and PostWebMessageAsString only
// log and carry on.
bool on_ui_thread(const char* method) {
    if (GetCurrentThreadId() == runtime().ui_thread) return true;
    runtime().log.write("wrong_thread", {{"method", method}});
    return false;
}

void run_next_action();

// "timeout_s": 5 gives 5000 ms; SetTimer with the same id restarts the countdown, so only the
// latest armed action counts.
void arm_timeout(const json& action) {
    const int seconds = action.value("timeout_s", kDefaultTimeoutSeconds);
    SetTimer(runtime().queue, kTimeoutTimer, static_cast<UINT>(seconds) * 1000, nullptr);
}

void disarm_timeout() {
    KillTimer(runtime().queue, kTimeoutTimer);
}

// The unique_ptr deletes each task once it has run, so a task posted once runs once.
LRESULT CALLBACK queue_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kRun) {
        std::unique_ptr<std::function<void()>> task(
            reinterpret_cast<std::function<void()>*>(lparam));
        (*task)();
        return 0;
    }
    // Killing the timer first makes it fire once; closing the parent window lets the launcher end
    // instead of waiting forever on an action that never completes.
    if (message == WM_TIMER && wparam == kTimeoutTimer) {
        disarm_timeout();
        runtime().log.write("timeout", {{"waiting_for", runtime().awaited_call}});
        if (runtime().parent) PostMessageW(runtime().parent, WM_CLOSE, 0, 0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Safe to call again: the first call fixes the UI thread and the queue, later calls return at
// once.
bool make_queue() {
    Runtime& r = runtime();
    if (r.queue) return true;
    r.ui_thread = GetCurrentThreadId();
    WNDCLASSW wc{};
    wc.lpfnWndProc = queue_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VelkorStandinRuntimeQueue";
    RegisterClassW(&wc);
    // HWND_MESSAGE makes a window that is never shown and gets no broadcasts; it only receives
    // what is posted to it.
    r.queue = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              wc.hInstance, nullptr);
    return r.queue != nullptr;
}

// Order is left, top, right, bottom, e.g. [0, 0, 800, 600].
json rect_json(const RECT& r) {
    return json::array({r.left, r.top, r.right, r.bottom});
}

// Null when the window has no icon; otherwise "handle" plus the colour bitmap's width, height and
// bits per pixel, which a monochrome icon (no colour bitmap) lacks. GetIconInfo makes bitmaps the
// caller owns, hence both DeleteObject calls.
json icon_json(HICON icon) {
    if (icon == nullptr) return nullptr;
    json out = {{"handle", true}};
    ICONINFO info{};
    if (GetIconInfo(icon, &info)) {
        BITMAP bitmap{};
        if (info.hbmColor && GetObjectW(info.hbmColor, sizeof bitmap, &bitmap)) {
            out["width"] = bitmap.bmWidth;
            out["height"] = bitmap.bmHeight;
            out["bits"] = bitmap.bmBitsPixel;
        }
        if (info.hbmColor) DeleteObject(info.hbmColor);
        if (info.hbmMask) DeleteObject(info.hbmMask);
    }
    return out;
}

// The window as Win32 reports it from inside the launcher's process.
json measure(HWND window) {
    RECT client{}, frame{};
    GetClientRect(window, &client);
    GetWindowRect(window, &frame);
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor);
    wchar_t title[256] = {};
    GetWindowTextW(window, title, 256);
    // Casting to unsigned long below keeps a set top bit, such as WS_POPUP, from showing as a
    // negative number.
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    const LONG exstyle = GetWindowLongW(window, GWL_EXSTYLE);
    const auto awareness =
        GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(window));
    // WM_GETICON returns 0 for a kind of icon that was never set, which icon_json reports as null.
    const auto big = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_BIG, 0));
    const auto small = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, ICON_SMALL, 0));
    return {
        {"title", narrow(title)},
        {"client", rect_json(client)},
        {"window", rect_json(frame)},
        {"work_area", rect_json(monitor.rcWork)},
        {"monitor", rect_json(monitor.rcMonitor)},
        {"style", static_cast<unsigned long>(style)},
        {"exstyle", static_cast<unsigned long>(exstyle)},
        {"thick_frame", (style & WS_THICKFRAME) != 0},
        {"maximize_box", (style & WS_MAXIMIZEBOX) != 0},
        {"minimize_box", (style & WS_MINIMIZEBOX) != 0},
        {"system_menu", (style & WS_SYSMENU) != 0},
        {"caption", (style & WS_CAPTION) == WS_CAPTION},
        {"visible", IsWindowVisible(window) != FALSE},
        {"dpi", GetDpiForWindow(window)},
        {"system_dpi", GetDpiForSystem()},
        {"dpi_awareness", static_cast<int>(awareness)},
        {"icon_big", icon_json(big)},
        {"icon_small", icon_json(small)},
    };
}

// Reads a response body to its end.
std::string read_stream(IStream* stream) {
    // Reads 64 KiB at a time and keeps whatever each Read reports, then stops on failure, on
    // S_FALSE (fewer bytes than asked) or on zero bytes; a null stream gives an empty body.
    std::string bytes;
    if (stream == nullptr) return bytes;
    char buffer[65536];
    for (;;) {
        ULONG n = 0;
        const HRESULT hr = stream->Read(buffer, sizeof buffer, &n);
        bytes.append(buffer, n);
        if (FAILED(hr) || hr == S_FALSE || n == 0) break;
    }
    return bytes;
}

// Chosen by the path's suffix, case-sensitive: "app.js" gives SCRIPT, while "app.JS" or
// "photo.jpeg" give OTHER.
COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_of(const std::string& path) {
    auto ends = [&](const char* suffix) { return path.ends_with(suffix); };
    if (ends(".html")) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    if (ends(".js")) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT;
    if (ends(".css")) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET;
    if (ends(".png") || ends(".jpg")) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE;
    if (ends(".woff2")) return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT;
    return COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
}

// "https://velkor.localhost/*" as a filter matches what starts with the part before "*".
bool filter_matches(const std::wstring& filter, const std::wstring& uri) {
    const size_t star = filter.find(L'*');
    if (star == std::wstring::npos) return filter == uri;
    return uri.compare(0, star, filter, 0, star) == 0;
}

class Environment;

// Answers the launcher's ICoreWebView2 calls by logging them, keeps event handlers in Handlers
// lists, and raises the page's events from run_next_action or, when bridged, from from_page; calls
// it does not model return E_NOTIMPL.
class WebView final : public Com<ICoreWebView2, &IID_ICoreWebView2> {
  public:
    explicit WebView(Environment* environment);

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
        *settings = settings_.out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return co_string(source_, uri); }
    // A null URI is kept as empty. When bridged, the engine gets every added script, the size from
    // the last put_Bounds and the parent's DPI; the session's actions are started only on the
    // unbridged path, one posted task after the navigation.
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
        source_ = uri ? uri : L"";
        Runtime& r = runtime();
        r.log.write("navigate", {{"uri", narrow(source_)}});
        if (bridge::active()) {
            r.navigated = true;
            bridge::send({{"t", "navigate"},
                          {"uri", narrow(source_)},
                          {"scripts", r.document_scripts},
                          {"width", r.bounds.right - r.bounds.left},
                          {"height", r.bounds.bottom - r.bounds.top},
                          {"dpi", GetDpiForWindow(r.parent)}});
            return S_OK;
        }
        // The page loads later; the script plays its part then.
        post([] { run_next_action(); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR) override { return E_NOTIMPL; }

// Defines each event's add and remove pair. A null handler or token is refused with E_POINTER;
// removing an unknown token still logs and returns S_OK.
#define STANDIN_EVENT(Name, Handler, list)                                                \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler* handler, EventRegistrationToken* token) \
        override {                                                                        \
        if (!handler || !token) return E_POINTER;                                         \
        list.add(handler, token);                                                         \
        runtime().log.write("add_handler", {{"event", #Name}});                           \
        return S_OK;                                                                      \
    }                                                                                     \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {      \
        list.remove(token);                                                               \
        runtime().log.write("remove_handler", {{"event", #Name}});                        \
        return S_OK;                                                                      \
    }
    STANDIN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigating_)
    STANDIN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading_)
    STANDIN_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler, source_changed_)
    STANDIN_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler, history_changed_)
    STANDIN_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
                  navigation_completed_)
    STANDIN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler,
                  frame_navigating_)
    STANDIN_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler,
                  frame_navigation_completed_)
    STANDIN_EVENT(ScriptDialogOpening, ICoreWebView2ScriptDialogOpeningEventHandler, script_dialog_)
    STANDIN_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permission_)
    STANDIN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed_)
    STANDIN_EVENT(WebMessageReceived, ICoreWebView2WebMessageReceivedEventHandler, messages_)
    STANDIN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_)
    STANDIN_EVENT(DocumentTitleChanged, ICoreWebView2DocumentTitleChangedEventHandler,
                  title_changed_)
    STANDIN_EVENT(ContainsFullScreenElementChanged,
                  ICoreWebView2ContainsFullScreenElementChangedEventHandler, full_screen_)
    STANDIN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, resources_)
    STANDIN_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler,
                  close_requested_)
#undef STANDIN_EVENT

    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script,
        ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override {
        // Ids are "1", "2", ... in order of adding; the handler gets S_OK and the id in a later
        // task on the UI thread, as completions arrive from the real runtime.
        const std::wstring id = std::to_wstring(++scripts_);
        runtime().log.write("add_script", {{"script", narrow(script)}, {"id", narrow(id)}});
        // Kept so each bridged navigation can run them; without the bridge they are only logged.
        runtime().document_scripts.push_back(narrow(script));
        if (handler) {
            Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> h(handler);
            post([h, id] { h->Invoke(S_OK, id.c_str()); });
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR) override {
        return E_NOTIMPL;
    }
    // The script runs in the page after what was posted before it; its result comes back later.
    // Only a number's literal is evaluated: its JSON is the text itself.
    HRESULT STDMETHODCALLTYPE
    ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
        // Bridged, the handler waits in running_scripts until the engine reports "exec_done".
        // Otherwise the result is the script's own text re-serialised when it parses as a JSON
        // number and "null" for anything else: "42" gives "42", "2.50" gives "2.5", "1+1" gives
        // "null".
        if (!on_ui_thread("ExecuteScript")) return RPC_E_WRONG_THREAD;
        const std::string text = narrow(script);
        runtime().log.write("execute_script", {{"script", text}});
        Ref<ICoreWebView2ExecuteScriptCompletedHandler> h(handler);
        if (bridge::active()) {
            const int id = runtime().next_script++;
            runtime().running_scripts[id] = h;
            bridge::send({{"t", "exec"}, {"id", id}, {"script", text}});
            return S_OK;
        }
        // Its completion may reach the launcher before the page has taken what was posted after
        // the script: here it comes at once.
        post([h, text] {
            const json value = json::parse(text, nullptr, false);
            const std::wstring result =
                value.is_number() ? wide(value.dump()) : std::wstring(L"null");
            runtime().log.write("script_completed", {{"script", text}});
            if (h) h->Invoke(S_OK, result.c_str());
        });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                   ICoreWebView2CapturePreviewCompletedHandler*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Reload() override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR message) override;
    // Only logs a call from another thread and carries on; the text goes to the bridge and raises
    // no answer in the script.
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) override {
        on_ui_thread("PostWebMessageAsString");
        runtime().log.write("posted_string", {{"text", narrow(message)}});
        bridge::send({{"t", "post_string"}, {"text", narrow(message)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
        LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
        return E_NOTIMPL;
    }
    // There is no separate browser process, so the launcher's own process id is reported.
    HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) override {
        *value = GetCurrentProcessId();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GoBack() override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GoForward() override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(
        LPCWSTR, ICoreWebView2DevToolsProtocolEventReceiver**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) override {
        return co_string(L"", title);
    }
    HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    // A null URI is stored as an empty filter, which matches only an empty URI; filters
    // accumulate, duplicates included.
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
        const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        filters_.emplace_back(uri ? uri : L"", context);
        runtime().log.write("add_filter",
                            {{"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(
        const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
        // Only recorded in the log; filters_ is not changed by this call.
        runtime().log.write("remove_filter",
                            {{"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
        return S_OK;
    }

    // The page's side, driven by the script.
    void request_asset(const std::vector<std::string>& paths, size_t index);
    // Raises WebResourceRequested for a request the filters match; `done` gets the arguments
    // once every deferral is complete, or null when no filter matched.
    void raise_resource_request(const std::wstring& uri, const std::wstring& method,
                                HeaderList headers, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                                std::function<void(ResourceRequestedArgs*)> done);
    // From the current document, or from `source`.
    void send_message(const std::string& text, const std::string& source = {});
    void navigate_outside(const std::string& uri);
    void request_new_window(const std::string& uri);
    void request_window_close();
    // A line of the bridged engine's page, on the UI thread.
    void from_page(const json& message);

  private:
    // Keeps the environment that made this web view alive as long as the web view.
    Ref<Environment> environment_;
    // Its callback logs each setting the launcher puts, as a "setting" entry with name and value.
    Ref<Settings> settings_;
    // Set by Navigate; send_message uses it as the message's source when the action gives none.
    std::wstring source_;
    int scripts_ = 0;
    // Pairs of URI pattern and context, checked in raise_resource_request.
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters_;
    // Of these lists only navigating_, resources_, messages_, new_window_ and close_requested_ are
    // ever invoked in this file; the others just keep registrations.
    Handlers<ICoreWebView2NavigationStartingEventHandler> navigating_, frame_navigating_;
    Handlers<ICoreWebView2ContentLoadingEventHandler> content_loading_;
    Handlers<ICoreWebView2SourceChangedEventHandler> source_changed_;
    Handlers<ICoreWebView2HistoryChangedEventHandler> history_changed_;
    Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed_,
        frame_navigation_completed_;
    Handlers<ICoreWebView2ScriptDialogOpeningEventHandler> script_dialog_;
    Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_;
    Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed_;
    Handlers<ICoreWebView2WebMessageReceivedEventHandler> messages_;
    Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_;
    Handlers<ICoreWebView2DocumentTitleChangedEventHandler> title_changed_;
    Handlers<ICoreWebView2ContainsFullScreenElementChangedEventHandler> full_screen_;
    Handlers<ICoreWebView2WebResourceRequestedEventHandler> resources_;
    Handlers<ICoreWebView2WindowCloseRequestedEventHandler> close_requested_;
};

// Holds the parent window and a Ref to the web view; visibility, bounds and zoom are kept so the
// getters return what was last put, and get_CoreWebView2 hands out the web view.
class Controller final : public Com<ICoreWebView2Controller, &IID_ICoreWebView2Controller> {
  public:
    Controller(HWND parent, WebView* webview) : parent_(parent), webview_(webview) {}

    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
        *visible = visible_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
        visible_ = visible;
        runtime().log.write("visible", {{"value", visible != FALSE}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
        *bounds = bounds_;
        return S_OK;
    }
    // Only logs a call from another thread; the bounds are also copied into the runtime so a later
    // bridged Navigate sends the size. {0, 0, 800, 600} reaches the bridge as width 800 and height
    // 600.
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
        on_ui_thread("put_Bounds");
        bounds_ = bounds;
        Runtime& r = runtime();
        r.bounds = bounds;
        r.log.write("bounds", {{"rect", rect_json(bounds)}});
        if (r.navigated) {
            bridge::send({{"t", "bounds"},
                          {"width", bounds.right - bounds.left},
                          {"height", bounds.bottom - bounds.top},
                          {"dpi", GetDpiForWindow(parent_)}});
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoom) override {
        *zoom = zoom_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoom) override {
        zoom_ = zoom;
        runtime().log.write("zoom", {{"value", zoom}});
        return S_OK;
    }
    // The handler is not kept and the event is never raised; token 0 is handed back.
    HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler*,
                                                    EventRegistrationToken* token) override {
        token->value = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken) override {
        return S_OK;
    }
    // Unlike put_Bounds, this neither updates the runtime's bounds nor tells the bridge.
    HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoom) override {
        bounds_ = bounds;
        zoom_ = zoom;
        runtime().log.write("bounds", {{"rect", rect_json(bounds)}, {"zoom", zoom}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
        runtime().log.write("move_focus", {{"reason", static_cast<int>(reason)}});
        return S_OK;
    }
// For controller events this code never raises: add hands back token 0 and keeps no handler,
// remove does nothing.
#define STANDIN_IGNORED_EVENT(Name, Handler)                                                 \
    HRESULT STDMETHODCALLTYPE add_##Name(Handler*, EventRegistrationToken* token) override { \
        token->value = 0;                                                                    \
        return S_OK;                                                                         \
    }                                                                                        \
    HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken) override {               \
        return S_OK;                                                                         \
    }
    STANDIN_IGNORED_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler)
    STANDIN_IGNORED_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler)
    STANDIN_IGNORED_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler)
    STANDIN_IGNORED_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler)
#undef STANDIN_IGNORED_EVENT
    HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
        *parent = parent_;
        return S_OK;
    }
    // Changes only this controller's parent; the actions keep acting on the runtime's parent.
    HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) override {
        parent_ = parent;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
        // The frame logged is read from the parent at this moment, so a test can compare it with
        // the window's later measure.
        if (!on_ui_thread("NotifyParentWindowPositionChanged")) return RPC_E_WRONG_THREAD;
        RECT frame{};
        GetWindowRect(parent_, &frame);
        runtime().log.write("parent_position_changed", {{"window", rect_json(frame)}});
        return S_OK;
    }
    // Only logged and passed to the bridge; the web view and its handlers stay in place.
    HRESULT STDMETHODCALLTYPE Close() override {
        runtime().log.write("controller_close");
        bridge::send({{"t", "close"}});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) override {
        *webview = webview_.out();
        return S_OK;
    }

  private:
    HWND parent_;
    Ref<WebView> webview_;
    BOOL visible_ = TRUE;
    RECT bounds_{};
    double zoom_ = 1.0;
};

class Environment final : public Com<ICoreWebView2Environment, &IID_ICoreWebView2Environment> {
  public:
    // The controller is made in a later task, as the real runtime completes asynchronously.
    // VELKOR_STANDIN_FAIL is read when that task runs; "controller" gives E_FAIL and no object.
    // Otherwise the parent and the new web view become the runtime's, which is what lets actions
    // run.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
        if (!handler) return E_POINTER;
        wchar_t title[256] = {};
        GetWindowTextW(parent, title, 256);
        runtime().log.write("create_controller", {{"parent_is_window", IsWindow(parent) != FALSE},
                                                  {"parent_title", narrow(title)}});
        Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> h(handler);
        Ref<Environment> self(this);
        post([h, self, parent] {
            Runtime& r = runtime();
            if (env("VELKOR_STANDIN_FAIL") == "controller") {
                h->Invoke(E_FAIL, nullptr);
                return;
            }
            r.parent = parent;
            Ref<WebView> webview(new WebView(self.get()), false);
            r.webview = webview.get();
            Ref<Controller> controller(new Controller(parent, webview.get()), false);
            h->Invoke(S_OK, controller.get());
        });
        return S_OK;
    }
    // A null reason becomes empty; the header text goes through parse_headers and the response is
    // handed to the caller.
    HRESULT STDMETHODCALLTYPE
    CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                              ICoreWebView2WebResourceResponse** response) override {
        if (!response) return E_POINTER;
        *response = new Response(content, status, reason ? reason : L"", parse_headers(headers));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
        return co_string(L"0.0.0.0 stand-in", version);
    }
    HRESULT STDMETHODCALLTYPE
    add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                   EventRegistrationToken* token) override {
        token->value = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override {
        return S_OK;
    }
};

// Every setting the launcher changes is logged with its name and value as a boolean.
WebView::WebView(Environment* environment)
    : environment_(environment),
      settings_(new Settings([](const char* name, BOOL value) {
                    runtime().log.write("setting", {{"name", name}, {"value", value != FALSE}});
                }),
                false) {}

// Refuses calls from other threads and text that is not JSON (E_INVALIDARG). Valid JSON goes to
// the bridge, and a later task checks it against the awaited call.
HRESULT STDMETHODCALLTYPE WebView::PostWebMessageAsJson(LPCWSTR message) {
    Runtime& r = runtime();
    if (!on_ui_thread("PostWebMessageAsJson")) return RPC_E_WRONG_THREAD;
    const std::string text = narrow(message);
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) {
        r.log.write("posted_invalid", {{"text", text}});
        return E_INVALIDARG;
    }
    r.log.write("posted", {{"message", parsed}});
    bridge::send({{"t", "post"}, {"json", text}});
    // The page's message event comes later, after everything posted before it.
    post([parsed] {
        Runtime& rt = runtime();
        // Only an object whose "id" equals the awaited id ends the wait: awaiting 3,
        // {"id":3,"ok":true,"value":[1]} logs ok true and value [1], while {"id":"3"} or {"id":2}
        // are ignored.
        if (!parsed.is_object() || !parsed.contains("id") || !rt.awaited_id ||
            parsed["id"] != *rt.awaited_id) {
            return;
        }
        json answer = rt.awaited_call;
        // "ok" defaults to false and "value" to null when the message lacks them.
        answer["ok"] = parsed.value("ok", false);
        answer["value"] = parsed.contains("value") ? parsed["value"] : json();
        rt.log.write("answer", answer);
        rt.awaited_id.reset();
        disarm_timeout();
        // The next action starts in its own task, after the answer is logged and the timer
        // stopped.
        post([] { run_next_action(); });
    });
    return S_OK;
}

// A response as the page would get it: status, reason, headers and the body's bytes.
json response_json(ICoreWebView2WebResourceResponse* response, std::string* body) {
    json out;
    int status = 0;
    response->get_StatusCode(&status);
    out["status"] = status;
    LPWSTR reason = nullptr;
    response->get_ReasonPhrase(&reason);
    out["reason"] = take_co_string(reason);
    json headers = json::array();
    ICoreWebView2HttpResponseHeaders* list = nullptr;
    ICoreWebView2HttpHeadersCollectionIterator* it = nullptr;
    if (SUCCEEDED(response->get_Headers(&list)) && list && SUCCEEDED(list->GetIterator(&it)) &&
        it) {
        BOOL has = FALSE;
        for (it->get_HasCurrentHeader(&has); has; it->MoveNext(&has)) {
            LPWSTR name = nullptr, value = nullptr;
            it->GetCurrentHeader(&name, &value);
            headers.push_back({take_co_string(name), take_co_string(value)});
        }
    }
    // Interfaces from the getters come with a reference the caller must release, hence these
    // releases.
    if (it) it->Release();
    if (list) list->Release();
    out["headers"] = headers;
    IStream* stream = nullptr;
    response->get_Content(&stream);
    *body = read_stream(stream);
    if (stream) stream->Release();
    return out;
}

// A request is raised when some filter matches by prefix and its context is ALL or equal to the
// request's. Without a match, done gets null at once, before returning; otherwise handlers run now
// and done runs once every deferral they took is complete.
void WebView::raise_resource_request(const std::wstring& uri, const std::wstring& method,
                                     HeaderList headers, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                                     std::function<void(ResourceRequestedArgs*)> done) {
    bool filtered = false;
    for (const auto& [filter, filter_context] : filters_) {
        if (filter_matches(filter, uri) &&
            (filter_context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter_context == context))
            filtered = true;
    }
    if (!filtered) {
        done(nullptr);
        return;
    }
    Ref<ResourceRequestedArgs> args(
        new ResourceRequestedArgs(new Request(uri, method, std::move(headers)), context), false);
    resources_.invoke(static_cast<ICoreWebView2*>(this),
                      static_cast<ICoreWebView2WebResourceRequestedEventArgs*>(args.get()));
    // Capturing args keeps the request and any response alive until done has run.
    args->deferrals.when_done([args, done = std::move(done)] { done(args.get()); });
}

// Paths are requested one after another: the next starts in a task posted after the previous done
// callback, so a handler holding a deferral holds up the rest. After the last path the next action
// is posted.
void WebView::request_asset(const std::vector<std::string>& paths, size_t index) {
    if (index == paths.size()) {
        post([] { run_next_action(); });
        return;
    }
    const std::string& path = paths[index];
    // The Ref keeps the web view alive across the deferred callbacks.
    Ref<WebView> self(this);
    raise_resource_request(
        kOrigin + wide(path), L"GET", {{L"Accept", L"*/*"}}, context_of(path),
        [self, paths, index](ResourceRequestedArgs* args) {
            json entry = {{"path", paths[index]}, {"filtered", args != nullptr}};
            if (args != nullptr) {
                // How many deferrals handlers took, and whether completion came back on the UI
                // thread.
                entry["deferrals"] = args->deferrals.taken();
                entry["ui_thread"] = GetCurrentThreadId() == runtime().ui_thread;
                entry["response"] = args->response() != nullptr;
            }
            if (args != nullptr && args->response() != nullptr) {
                std::string body;
                entry.update(response_json(args->response(), &body));
                entry["size"] = body.size();
                // The body goes to a side file such as "session-2-asset-0" for the first body of
                // session 2; the log entry records its name and size.
                const std::string file =
                    runtime().log.side_file("asset-" + std::to_string(runtime().assets_done++));
                std::ofstream(wide(file).c_str(), std::ios::binary) << body;
                entry["body_file"] = file;
            }
            runtime().log.write("asset", entry);
            post([self, paths, index] { self->request_asset(paths, index + 1); });
        });
}

// The source is the current document unless the action gives one. The string form is the text
// itself; the JSON form is that text encoded as a JSON string, so ab"c becomes "ab\"c". Handlers
// run before this returns.
void WebView::send_message(const std::string& text, const std::string& source) {
    Ref<MessageArgs> args(
        new MessageArgs(source.empty() ? source_ : wide(source),
                        std::optional<std::wstring>(wide(text)), wide(json(text).dump())),
        false);
    messages_.invoke(static_cast<ICoreWebView2*>(this),
                     static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
}

// Each call takes a fresh navigation id; handlers run now and the log records how many there were
// and whether any cancelled. Nothing navigates and the source stays as it was.
void WebView::navigate_outside(const std::string& uri) {
    Ref<NavigationArgs> args(new NavigationArgs(wide(uri), runtime().next_navigation++), false);
    navigating_.invoke(static_cast<ICoreWebView2*>(this),
                       static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
    runtime().log.write("navigation_starting", {{"uri", uri},
                                                {"handlers", navigating_.size()},
                                                {"cancelled", args->cancelled() != FALSE}});
}

void WebView::request_new_window(const std::string& uri) {
    Ref<NewWindowArgs> args(new NewWindowArgs(wide(uri)), false);
    new_window_.invoke(static_cast<ICoreWebView2*>(this),
                       static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
    // The log entry waits until every deferral is complete; the handler count is taken when the
    // event was raised.
    args->deferrals.when_done([args, uri, handlers = new_window_.size()] {
        runtime().log.write("new_window_requested", {{"uri", uri},
                                                     {"handlers", handlers},
                                                     {"handled", args->handled() != FALSE},
                                                     {"new_window", args->new_window()}});
    });
}

// The event has no arguments, so handlers get null as their second argument; the entry is logged
// before they run.
void WebView::request_window_close() {
    runtime().log.write("window_close_requested", {{"handlers", close_requested_.size()}});
    close_requested_.invoke(static_cast<ICoreWebView2*>(this), static_cast<IUnknown*>(nullptr));
}

// Names the bridged page sends; a missing or unknown name gives OTHER.
COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_named(const std::string& name) {
    static const std::map<std::string, COREWEBVIEW2_WEB_RESOURCE_CONTEXT> contexts = {
        {"document", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT},
        {"script", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT},
        {"stylesheet", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET},
        {"image", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE},
        {"font", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT},
        {"fetch", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH},
        {"xhr", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST},
    };
    const auto found = contexts.find(name);
    return found == contexts.end() ? COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER : found->second;
}

// What the bridged engine's page did, raised as the runtime raises it; the answers go back.
void WebView::from_page(const json& m) {
    Runtime& r = runtime();
    const std::string type = m.value("t", "");
    r.log.write("from_page", {{"t", type}});
    if (type == "request") {
        HeaderList headers;
        for (const auto& h : m.value("headers", json::array()))
            headers.emplace_back(wide(h[0].get<std::string>()), wide(h[1].get<std::string>()));
        // The reply's response is null when no filter matched or no handler set one; a body is
        // sent base64-encoded.
        const json id = m["id"];
        raise_resource_request(
            wide(m.value("uri", "")), wide(m.value("method", "GET")), std::move(headers),
            context_named(m.value("context", "")), [id](ResourceRequestedArgs* args) {
                json response = nullptr;
                if (args != nullptr && args->response() != nullptr) {
                    std::string body;
                    response = response_json(args->response(), &body);
                    response["body"] = bridge::base64(body);
                }
                bridge::send({{"t", "resource"}, {"id", id}, {"response", response}});
            });
    } else if (type == "navigation") {
        Ref<NavigationArgs> args(new NavigationArgs(wide(m.value("uri", "")), r.next_navigation++),
                                 false);
        // Handlers decide at once; the reply tells the engine whether to cancel.
        navigating_.invoke(static_cast<ICoreWebView2*>(this),
                           static_cast<ICoreWebView2NavigationStartingEventArgs*>(args.get()));
        bridge::send(
            {{"t", "navigation"}, {"id", m["id"]}, {"cancel", args->cancelled() != FALSE}});
    } else if (type == "message") {
        // The string form is given only when the page posted a string; the JSON form defaults to
        // "null".
        std::optional<std::wstring> text;
        if (m.contains("string") && m["string"].is_string())
            text = wide(m["string"].get<std::string>());
        Ref<MessageArgs> args(
            new MessageArgs(wide(m.value("source", "")), text, wide(m.value("json", "null"))),
            false);
        messages_.invoke(static_cast<ICoreWebView2*>(this),
                         static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(args.get()));
    } else if (type == "exec_done") {
        const auto found = r.running_scripts.find(m.value("id", 0));
        if (found == r.running_scripts.end()) return;
        // Removed before Invoke, so each script's handler is called at most once and a repeated
        // "exec_done" with that id is ignored.
        const Ref<ICoreWebView2ExecuteScriptCompletedHandler> handler = found->second;
        r.running_scripts.erase(found);
        r.log.write("script_completed");
        if (handler) handler->Invoke(S_OK, wide(m.value("json", "null")).c_str());
    } else if (type == "window_close") {
        request_window_close();
    } else if (type == "new_window") {
        Ref<NewWindowArgs> args(new NewWindowArgs(wide(m.value("uri", ""))), false);
        new_window_.invoke(static_cast<ICoreWebView2*>(this),
                           static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args.get()));
        const json id = m["id"];
        // The reply waits until every deferral is complete, so a handler deferring the event holds
        // the page's window open request.
        args->deferrals.when_done([args, id] {
            bridge::send({{"t", "new_window"}, {"id", id}, {"handled", args->handled() != FALSE}});
        });
    }
}

// A per-monitor v2 window's move to a monitor of another DPI, as Windows sends it: first
// WM_GETDPISCALEDSIZE with the window's size scaled linearly, which the window may replace; then
// WM_DPICHANGED with the rectangle of that size at the same top left corner.
void send_dpi_changed(HWND window, UINT dpi) {
    // Only the messages are sent; the window's monitor and the DPI it reports stay as they were.
    RECT frame{};
    GetWindowRect(window, &frame);
    const UINT old_dpi = GetDpiForWindow(window);
    // Scaled from the current DPI: an 800x600 frame at 96 moved to 144 gives 1200x900.
    SIZE size{MulDiv(frame.right - frame.left, static_cast<int>(dpi), static_cast<int>(old_dpi)),
              MulDiv(frame.bottom - frame.top, static_cast<int>(dpi), static_cast<int>(old_dpi))};
    const SIZE scaled = size;
    const bool answered =
        SendMessageW(window, WM_GETDPISCALEDSIZE, dpi, reinterpret_cast<LPARAM>(&size)) != FALSE;
    // A window that returns FALSE has not taken the size, so any value it wrote is dropped for the
    // scaled one.
    if (!answered) size = scaled;
    RECT suggested{frame.left, frame.top, frame.left + size.cx, frame.top + size.cy};
    runtime().log.write("dpi_changed", {{"dpi", dpi},
                                        {"scaled_size", json::array({scaled.cx, scaled.cy})},
                                        {"size_answered", answered},
                                        {"suggested", rect_json(suggested)}});
    // Both words of wparam carry the new DPI, for X and Y, as Windows sends them.
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

// Does nothing once the list is done or before a web view exists. Most actions post the next one
// themselves; "call" waits for its answer, "assets" posts after its last path, and "window_close"
// and "close" end the chain.
void run_next_action() {
    Runtime& r = runtime();
    if (r.next_action >= r.actions.size() || r.webview == nullptr) return;
    const json action = r.actions[r.next_action++];
    const std::string what = action.value("do", "");
    if (what == "assets") {
        r.webview->request_asset(action.at("paths").get<std::vector<std::string>>(), 0);
    } else if (what == "call") {
        // The second call of a session with cmd "open" and no args sends {"cmd":"open","id":2};
        // the awaited call records args as {}.
        const int id = r.next_call_id++;
        json message = {{"id", id}, {"cmd", action.at("cmd")}};
        if (action.contains("args")) message["args"] = action["args"];
        r.awaited_id = id;
        r.awaited_call = {
            {"id", id}, {"cmd", action.at("cmd")}, {"args", action.value("args", json::object())}};
        r.log.write("call", {{"message", message}, {"source", action.value("source", "")}});
        // Armed before the message goes out; the matching answer stops it, otherwise the window is
        // closed when it fires.
        arm_timeout(action);
        r.webview->send_message(message.dump(), action.value("source", ""));
    } else if (what == "raw_message") {
        r.log.write("raw_message",
                    {{"text", action.at("text")}, {"source", action.value("source", "")}});
        r.webview->send_message(action.at("text").get<std::string>(), action.value("source", ""));
        post([] { run_next_action(); });
    } else if (what == "measure") {
        r.log.write("measure", {{"window", measure(r.parent)}});
        post([] { run_next_action(); });
    } else if (what == "navigate_outside") {
        r.webview->navigate_outside(action.at("uri").get<std::string>());
        post([] { run_next_action(); });
    } else if (what == "new_window") {
        r.webview->request_new_window(action.at("uri").get<std::string>());
        post([] { run_next_action(); });
    } else if (what == "dpi_changed") {
        send_dpi_changed(r.parent, action.at("dpi").get<UINT>());
        post([] { run_next_action(); });
    } else if (what == "move") {
        r.log.write("move", {{"x", action.at("x")}, {"y", action.at("y")}});
        // Only the position changes: size, z-order and activation stay as they were.
        SetWindowPos(r.parent, nullptr, action.at("x").get<int>(), action.at("y").get<int>(), 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        post([] { run_next_action(); });
    } else if (what == "window_close") {
        // What follows is the launcher's answer: its end, or the time-out.
        arm_timeout(action);
        Ref<WebView> view(r.webview);
        post([view] { view->request_window_close(); });
    } else if (what == "close") {
        // Nothing is armed or posted after this: the session ends with the window.
        r.log.write("close");
        PostMessageW(r.parent, WM_CLOSE, 0, 0);
    } else {
        // An unrecognised action is logged and skipped, so the rest of the list still runs.
        r.log.write("unknown_action", {{"action", action}});
        post([] { run_next_action(); });
    }
}

// Null options give null; options without ICoreWebView2EnvironmentOptions give a note. A string
// option that is unset is null, one whose getter fails is "failed", and "sso" is present only when
// its getter succeeds.
json options_json(IUnknown* options) {
    if (options == nullptr) return nullptr;
    ICoreWebView2EnvironmentOptions* o = nullptr;
    if (FAILED(options->QueryInterface(IID_ICoreWebView2EnvironmentOptions,
                                       reinterpret_cast<void**>(&o))) ||
        o == nullptr)
        return "no ICoreWebView2EnvironmentOptions";
    json out = json::object();
    auto text = [&](const char* name,
                    HRESULT (STDMETHODCALLTYPE ICoreWebView2EnvironmentOptions::*get)(LPWSTR*)) {
        LPWSTR value = nullptr;
        if (SUCCEEDED((o->*get)(&value))) {
            out[name] = value ? json(take_co_string(value)) : json();
        } else {
            out[name] = "failed";
        }
    };
    text("additional_browser_arguments",
         &ICoreWebView2EnvironmentOptions::get_AdditionalBrowserArguments);
    text("language", &ICoreWebView2EnvironmentOptions::get_Language);
    text("target_compatible_browser_version",
         &ICoreWebView2EnvironmentOptions::get_TargetCompatibleBrowserVersion);
    BOOL sso = FALSE;
    if (SUCCEEDED(o->get_AllowSingleSignOnUsingOSPrimaryAccount(&sso))) out["sso"] = sso != FALSE;
    // QueryInterface added a reference; released once every option has been read.
    o->Release();
    return out;
}

}  // namespace
}  // namespace standin

// The entry point a runtime's EmbeddedBrowserWebView.dll gives its loader.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(
        bool check_running_instance, int runtime_type, PCWSTR user_data_folder,
        IUnknown* environment_options,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    using namespace standin;
    Runtime& r = runtime();
    // Made first, so the UI thread is the one calling this entry point and post works from here
    // on.
    if (!make_queue()) return HRESULT_FROM_WIN32(GetLastError());
    // Opens only on the first call in the process; later calls keep the same session number.
    r.log.open(env("VELKOR_STANDIN_DIR"));
    const std::string script_path = env("VELKOR_STANDIN_SCRIPT");
    if (!script_path.empty() && r.log.session() >= 0) {
        const std::optional<std::string> text = read_file(script_path);
        // An unreadable file becomes an empty text, which fails to parse, so both cases reach the
        // check below.
        const json script = json::parse(text.value_or(""), nullptr, false);
        if (script.is_object() && script.contains("sessions") &&
            static_cast<size_t>(r.log.session()) < script["sessions"].size()) {
            r.actions = script["sessions"][r.log.session()];
        } else if (!script.is_object()) {
            r.log.write("script_unreadable",
                        {{"path", script_path}, {"error", text ? "not JSON" : "cannot be opened"}});
        }
    }
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    wchar_t line[4096] = {};
    // At most 4095 characters are copied; the zeroed buffer keeps the copy terminated.
    wcsncpy(line, GetCommandLineW(), 4095);
    int apartment_type = -1;
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    // The apartment stays -1 when this thread has not initialised COM.
    if (SUCCEEDED(CoGetApartmentType(&type, &qualifier))) apartment_type = static_cast<int>(type);
    // Logged before the handler is checked, so even a refused call leaves its arguments in the
    // log.
    r.log.write("create_environment",
                {{"session", r.log.session()},
                 {"check_running_instance", check_running_instance},
                 {"runtime_type", runtime_type},
                 {"user_data_folder", user_data_folder ? json(narrow(user_data_folder)) : json()},
                 {"options", options_json(environment_options)},
                 {"program", narrow(exe)},
                 {"command_line", narrow(line)},
                 {"apartment", apartment_type}});
    if (!handler) return E_POINTER;
    const std::string fail = env("VELKOR_STANDIN_FAIL");
    // "call" fails before any bridge connection is made.
    if (fail == "call") return E_FAIL;
    // Connects once per process. Lines from the engine are handed to the UI thread through post; a
    // line that is not JSON is logged, and one arriving before a web view exists is dropped.
    if (const std::string address = env("VELKOR_STANDIN_BRIDGE");
        !address.empty() && !bridge::active()) {
        const std::optional<std::string> error = bridge::connect(
            address,
            [](std::string text) {
                post([text = std::move(text)] {
                    const json m = json::parse(text, nullptr, false);
                    if (m.is_discarded()) {
                        runtime().log.write("bridge_invalid", {{"line", text}});
                    } else if (runtime().webview != nullptr) {
                        runtime().webview->from_page(m);
                    }
                });
            },
            [] { post([] { runtime().log.write("bridge_closed"); }); });
        if (error) {
            r.log.write("bridge_failed", {{"error", *error}});
            // Any connection error is reported to the loader as this one code; the text of the
            // error is only in the log.
            return HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED);
        }
        // The first line on the bridge names the process, its program and command line.
        bridge::send({{"t", "hello"},
                      {"pid", GetCurrentProcessId()},
                      {"program", narrow(exe)},
                      {"command_line", narrow(line)}});
    }
    Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> h(handler);
    // Counted per call in this process; with "environment_once" only attempt 1 fails and a retry
    // gets an environment.
    const int attempt = ++r.environments;
    // VELKOR_STANDIN_FAIL is captured at call time here, unlike the controller's check, which
    // reads it when its task runs.
    post([h, fail, attempt] {
        // "environment" fails every attempt with E_FAIL and no object.
        if (fail == "environment") {
            h->Invoke(E_FAIL, nullptr);
            return;
        }
        if (fail == "environment_once" && attempt == 1) {
            runtime().log.write("environment_failed", {{"attempt", attempt}});
            h->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
            return;
        }
        Ref<Environment> environment(new Environment, false);
        h->Invoke(S_OK, environment.get());
    });
    return S_OK;
}
