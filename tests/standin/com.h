#pragma once
// COM helpers of the stand-in runtime: a reference-counted base for one interface, the strings a
// runtime hands out (CoTaskMemAlloc, as its callers free them), and UTF-8/UTF-16 conversion.
#include <windows.h>

#include <string>
#include <string_view>

namespace standin {

// One object implementing interface I (and IUnknown), known by its IID.
template <class I, const IID* Id>
class Com : public I {
  public:
    virtual ~Com() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (iid == IID_IUnknown || iid == *Id) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG STDMETHODCALLTYPE Release() override {
        const long left = --refs_;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

  private:
    long refs_ = 1;
};

// A reference held for the lifetime of this object.
template <class T>
class Ref {
  public:
    Ref() = default;
    explicit Ref(T* p, bool add = true) : p_(p) {
        if (p_ && add) p_->AddRef();
    }
    Ref(const Ref& o) : Ref(o.p_) {}
    Ref& operator=(const Ref& o) {
        Ref copy(o);
        std::swap(p_, copy.p_);
        return *this;
    }
    ~Ref() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Hands out a new reference, as a getter of an interface does.
    T* out() const {
        if (p_) p_->AddRef();
        return p_;
    }

  private:
    T* p_ = nullptr;
};

inline std::wstring wide(std::string_view text) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

inline std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

inline std::string narrow(const wchar_t* text) {
    return text ? narrow(std::wstring_view(text)) : std::string();
}

// A string as a runtime returns it: the caller frees it with CoTaskMemFree.
inline HRESULT co_string(std::wstring_view text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    text.copy(*out, text.size());
    (*out)[text.size()] = L'\0';
    return S_OK;
}

// Takes a string a caller's getter returned, freeing it.
inline std::string take_co_string(LPWSTR text) {
    std::string out = narrow(text);
    CoTaskMemFree(text);
    return out;
}

}  // namespace standin
