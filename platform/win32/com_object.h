#pragma once
// Small COM objects of our own: IUnknown for one interface, and a callback object for the
// WebView2 SDK's completion and event handlers (one Invoke method each) that runs a
// std::function. Nothing unwinds into the caller: an exception becomes E_UNEXPECTED.
#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace velkor::win32 {

// Reference counting and QueryInterface for IUnknown and `Interface`; the last Release deletes
// the object.
template <typename Interface, const IID& interface_id>
class ComObject : public Interface {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, interface_id)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }

  protected:
    ComObject() = default;
    virtual ~ComObject() = default;

  private:
    std::atomic<ULONG> references_{1};
};

// A new object, with the one reference the pointer holds.
template <typename Object, typename... Args>
auto make_com(Args&&... args) {
    Microsoft::WRL::ComPtr<Object> object;
    object.Attach(new Object(std::forward<Args>(args)...));
    return object;
}

template <typename Interface, const IID& interface_id, typename... Args>
class ComCallback final : public ComObject<Interface, interface_id> {
  public:
    using Function = std::function<HRESULT(Args...)>;

    explicit ComCallback(Function function) : function_(std::move(function)) {}

    static Microsoft::WRL::ComPtr<Interface> make(Function function) {
        return make_com<ComCallback>(std::move(function));
    }

    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        try {
            return function_(args...);
        } catch (...) {
            return E_UNEXPECTED;
        }
    }

  private:
    Function function_;
};

}  // namespace velkor::win32
