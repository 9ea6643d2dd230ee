#include "platform/webview/gtk_icons.h"

#include <string>

#include "platform/webview/gtk_object.h"

namespace velkor::webview {
namespace {

GObjectPtr<GdkPixbuf> pixbuf_from_png(const std::string& bytes) {
    const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return nullptr;
    const bool written = gdk_pixbuf_loader_write(
        loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    // Closed in every case: a loader finalized while open complains.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (!written || !closed) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (pixbuf == nullptr) return nullptr;
    return GObjectPtr<GdkPixbuf>(GDK_PIXBUF(g_object_ref(pixbuf)));
}

}  // namespace

void set_window_icons(GtkWindow* window, std::span<const EmbeddedAsset> icons) {
    GList* pixbufs = nullptr;
    for (const auto& asset : icons) {
        if (!asset.path.ends_with(".png")) continue;
        if (auto png = decode_asset(asset)) {
            if (auto pixbuf = pixbuf_from_png(*png)) {
                pixbufs = g_list_append(pixbufs, pixbuf.release());
            }
        }
    }
    if (pixbufs == nullptr) return;
    gtk_window_set_icon_list(window, pixbufs);
    g_list_free_full(pixbufs, g_object_unref);
}

}  // namespace velkor::webview
