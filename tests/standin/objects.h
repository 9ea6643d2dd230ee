#pragma once
// The small objects of the stand-in runtime: HTTP headers, web resource requests and responses,
// the event arguments it raises, deferrals and the settings. They hold values; the runtime
// (runtime.cpp) decides what happens with them.
#include <WebView2.h>
#include <objidl.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "standin/com.h"

namespace standin {

using HeaderList = std::vector<std::pair<std::wstring, std::wstring>>;

// "Name: value" lines separated by CRLF (or LF), as CreateWebResourceResponse takes them.
inline HeaderList parse_headers(const wchar_t* text) {
    HeaderList headers;
    std::wstring_view rest = text ? text : L"";
    while (!rest.empty()) {
        const size_t end = rest.find(L'\n');
        std::wstring_view line = rest.substr(0, end);
        rest = end == std::wstring_view::npos ? std::wstring_view() : rest.substr(end + 1);
        if (!line.empty() && line.back() == L'\r') line.remove_suffix(1);
        const size_t colon = line.find(L':');
        if (line.empty() || colon == std::wstring_view::npos) continue;
        std::wstring_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == L' ') value.remove_prefix(1);
        headers.emplace_back(std::wstring(line.substr(0, colon)), std::wstring(value));
    }
    return headers;
}

inline bool same_name(const std::wstring& a, const wchar_t* b) {
    return b && _wcsicmp(a.c_str(), b) == 0;
}

class HeaderIterator final : public Com<ICoreWebView2HttpHeadersCollectionIterator,
                                        &IID_ICoreWebView2HttpHeadersCollectionIterator> {
  public:
    explicit HeaderIterator(HeaderList headers) : headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
        if (at_ >= headers_.size()) return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
        HRESULT hr = co_string(headers_[at_].first, name);
        return FAILED(hr) ? hr : co_string(headers_[at_].second, value);
    }
    HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
        *has = at_ < headers_.size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has) override {
        if (at_ < headers_.size()) ++at_;
        *has = at_ < headers_.size();
        return S_OK;
    }

  private:
    HeaderList headers_;
    size_t at_ = 0;
};

inline HRESULT header_value(const HeaderList& headers, LPCWSTR name, LPWSTR* value) {
    for (const auto& [n, v] : headers)
        if (same_name(n, name)) return co_string(v, value);
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

inline HeaderList headers_named(const HeaderList& headers, LPCWSTR name) {
    HeaderList found;
    for (const auto& h : headers)
        if (same_name(h.first, name)) found.push_back(h);
    return found;
}

inline BOOL has_header(const HeaderList& headers, LPCWSTR name) {
    for (const auto& h : headers)
        if (same_name(h.first, name)) return TRUE;
    return FALSE;
}

class RequestHeaders final
    : public Com<ICoreWebView2HttpRequestHeaders, &IID_ICoreWebView2HttpRequestHeaders> {
  public:
    explicit RequestHeaders(HeaderList headers) : headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        return header_value(headers_, name, value);
    }
    HRESULT STDMETHODCALLTYPE
    GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) override {
        *out = new HeaderIterator(headers_named(headers_, name));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
        *value = has_header(headers_, name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override {
        RemoveHeader(name);
        headers_.emplace_back(name, value ? value : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override {
        std::erase_if(headers_, [&](const auto& h) { return same_name(h.first, name); });
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
        *out = new HeaderIterator(headers_);
        return S_OK;
    }

  private:
    HeaderList headers_;
};

class ResponseHeaders final
    : public Com<ICoreWebView2HttpResponseHeaders, &IID_ICoreWebView2HttpResponseHeaders> {
  public:
    explicit ResponseHeaders(HeaderList headers) : headers_(std::move(headers)) {}
    HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override {
        headers_.emplace_back(name ? name : L"", value ? value : L"");
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* value) override {
        *value = has_header(headers_, name);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
        return header_value(headers_, name, value);
    }
    HRESULT STDMETHODCALLTYPE
    GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) override {
        *out = new HeaderIterator(headers_named(headers_, name));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
        *out = new HeaderIterator(headers_);
        return S_OK;
    }

  private:
    HeaderList headers_;
};

class Request final
    : public Com<ICoreWebView2WebResourceRequest, &IID_ICoreWebView2WebResourceRequest> {
  public:
    Request(std::wstring uri, std::wstring method, HeaderList headers)
        : uri_(std::move(uri)),
          method_(std::move(method)),
          headers_(new RequestHeaders(std::move(headers)), false) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override {
        uri_ = uri ? uri : L"";
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override {
        return co_string(method_, method);
    }
    HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override {
        method_ = method ? method : L"";
        return S_OK;
    }
    // A GET has no body.
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        *content = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
        *headers = headers_.out();
        return S_OK;
    }

  private:
    std::wstring uri_;
    std::wstring method_;
    Ref<RequestHeaders> headers_;
};

class Response final
    : public Com<ICoreWebView2WebResourceResponse, &IID_ICoreWebView2WebResourceResponse> {
  public:
    Response(IStream* content, int status, std::wstring reason, HeaderList headers)
        : content_(content),
          status_(status),
          reason_(std::move(reason)),
          headers_(new ResponseHeaders(std::move(headers)), false) {}
    HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
        *content = content_.out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
        content_ = Ref<IStream>(content);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override {
        *headers = headers_.out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
        *status = status_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
        status_ = status;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
        return co_string(reason_, reason);
    }
    HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
        reason_ = reason ? reason : L"";
        return S_OK;
    }

  private:
    Ref<IStream> content_;
    int status_;
    std::wstring reason_;
    Ref<ResponseHeaders> headers_;
};

// A deferral: the event's outcome is read once every deferral taken is complete.
class Deferral final : public Com<ICoreWebView2Deferral, &IID_ICoreWebView2Deferral> {
  public:
    explicit Deferral(std::function<void()> done) : done_(std::move(done)) {}
    HRESULT STDMETHODCALLTYPE Complete() override {
        if (!done_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
        auto done = std::move(done_);
        done_ = nullptr;
        done();
        return S_OK;
    }

  private:
    std::function<void()> done_;
};

// Counts the deferrals of one event; `then` runs once the handler has returned and every
// deferral is complete.
class Deferrals {
  public:
    ICoreWebView2Deferral* take() {
        ++open_;
        ++taken_count_;
        return new Deferral([this] {
            if (--open_ == 0 && returned_ && then_) std::exchange(then_, nullptr)();
        });
    }
    // After the handler returned.
    void when_done(std::function<void()> then) {
        returned_ = true;
        if (open_ == 0) {
            then();
        } else {
            then_ = std::move(then);
        }
    }
    int taken() const { return taken_count_; }

  private:
    int open_ = 0;
    int taken_count_ = 0;
    bool returned_ = false;
    std::function<void()> then_;
};

class ResourceRequestedArgs final : public Com<ICoreWebView2WebResourceRequestedEventArgs,
                                               &IID_ICoreWebView2WebResourceRequestedEventArgs> {
  public:
    ResourceRequestedArgs(Request* request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
        : request_(request, false), context_(context) {}
    HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
        *request = request_.out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
        *response = response_.out();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
        response_ = Ref<ICoreWebView2WebResourceResponse>(response);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
        *deferral = deferrals.take();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE
    get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
        *context = context_;
        return S_OK;
    }

    ICoreWebView2WebResourceResponse* response() const { return response_.get(); }
    Deferrals deferrals;

  private:
    Ref<Request> request_;
    Ref<ICoreWebView2WebResourceResponse> response_;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

class MessageArgs final : public Com<ICoreWebView2WebMessageReceivedEventArgs,
                                     &IID_ICoreWebView2WebMessageReceivedEventArgs> {
  public:
    // The page posted a value: its JSON form, and the text itself when it is a string.
    MessageArgs(std::wstring source, std::optional<std::wstring> text, std::wstring as_json)
        : source_(std::move(source)), text_(std::move(text)), json_(std::move(as_json)) {}
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* value) override {
        return co_string(source_, value);
    }
    HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* value) override {
        return co_string(json_, value);
    }
    // Fails for a value that is not a string, as the runtime's does.
    HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* value) override {
        if (!text_) {
            if (value) *value = nullptr;
            return E_INVALIDARG;
        }
        return co_string(*text_, value);
    }

  private:
    std::wstring source_;
    std::optional<std::wstring> text_;
    std::wstring json_;
};

class NavigationArgs final : public Com<ICoreWebView2NavigationStartingEventArgs,
                                        &IID_ICoreWebView2NavigationStartingEventArgs> {
  public:
    NavigationArgs(std::wstring uri, UINT64 id) : uri_(std::move(uri)), id_(id) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
        *value = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** out) override {
        *out = new RequestHeaders({});
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
        *cancel = cancel_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
        cancel_ = cancel;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
        *id = id_;
        return S_OK;
    }
    BOOL cancelled() const { return cancel_; }

  private:
    std::wstring uri_;
    UINT64 id_;
    BOOL cancel_ = FALSE;
};

class NewWindowArgs final : public Com<ICoreWebView2NewWindowRequestedEventArgs,
                                       &IID_ICoreWebView2NewWindowRequestedEventArgs> {
  public:
    explicit NewWindowArgs(std::wstring uri) : uri_(std::move(uri)) {}
    HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return co_string(uri_, uri); }
    HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) override {
        new_window_ = window != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) override {
        *window = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
        handled_ = handled;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
        *handled = handled_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
        *value = TRUE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
        *deferral = deferrals.take();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures** out) override {
        *out = nullptr;
        return E_NOTIMPL;
    }
    BOOL handled() const { return handled_; }
    bool new_window() const { return new_window_; }
    Deferrals deferrals;

  private:
    std::wstring uri_;
    BOOL handled_ = FALSE;
    bool new_window_ = false;
};

// The settings with the real runtime's defaults (everything on); every change is reported.
class Settings final : public Com<ICoreWebView2Settings, &IID_ICoreWebView2Settings> {
  public:
    using Report = std::function<void(const char* name, BOOL value)>;
    explicit Settings(Report report) : report_(std::move(report)) {}

#define STANDIN_SETTING(Name, field)                             \
    HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { \
        *value = field;                                          \
        return S_OK;                                             \
    }                                                            \
    HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {  \
        field = value;                                           \
        report_(#Name, value);                                   \
        return S_OK;                                             \
    }
    STANDIN_SETTING(IsScriptEnabled, script_)
    STANDIN_SETTING(IsWebMessageEnabled, web_message_)
    STANDIN_SETTING(AreDefaultScriptDialogsEnabled, script_dialogs_)
    STANDIN_SETTING(IsStatusBarEnabled, status_bar_)
    STANDIN_SETTING(AreDevToolsEnabled, dev_tools_)
    STANDIN_SETTING(AreDefaultContextMenusEnabled, context_menus_)
    STANDIN_SETTING(AreHostObjectsAllowed, host_objects_)
    STANDIN_SETTING(IsZoomControlEnabled, zoom_control_)
    STANDIN_SETTING(IsBuiltInErrorPageEnabled, error_page_)
#undef STANDIN_SETTING

    BOOL web_message_enabled() const {
        return web_message_;
    }
    BOOL script_enabled() const {
        return script_;
    }

  private:
    Report report_;
    BOOL script_ = TRUE, web_message_ = TRUE, script_dialogs_ = TRUE, status_bar_ = TRUE,
         dev_tools_ = TRUE, context_menus_ = TRUE, host_objects_ = TRUE, zoom_control_ = TRUE,
         error_page_ = TRUE;
};

}  // namespace standin
