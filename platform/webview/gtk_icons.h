#pragma once
// The window icon, from the embedded PNG files.
#include <gtk/gtk.h>

#include <span>

#include "platform/webview/assets.h"

namespace velkor::webview {

// Gives the window every ".png" of `icons` that decodes; leaves it alone when none does.
void set_window_icons(GtkWindow* window, std::span<const EmbeddedAsset> icons);

}  // namespace velkor::webview
