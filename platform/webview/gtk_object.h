#pragma once
// Owning holders for GLib and GObject resources: the reference goes when the holder does.
#include <glib-object.h>

#include <memory>

namespace velkor::webview {

template <auto release>
struct ReleaseWith {
    template <class T>
    void operator()(T* resource) const {
        release(resource);
    }
};

// A resource freed by `release` (g_free, g_error_free, g_uri_unref, ...).
template <class T, auto release>
using Owned = std::unique_ptr<T, ReleaseWith<release>>;

// One strong reference to a GObject.
template <class T>
using GObjectPtr = Owned<T, g_object_unref>;

using GCharPtr = Owned<char, g_free>;
using GErrorPtr = Owned<GError, g_error_free>;

}  // namespace velkor::webview
