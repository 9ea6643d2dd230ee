#pragma once
// The file and folder picker the page opens (message boxes are in shell.h).
#include <gtk/gtk.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "platform/webview/shell.h"

namespace velkor::webview {

// Shows a modal picker over `parent` with the page's options {directory, title, defaultPath} and
// answers once with the chosen path (a Windows path) or null.
void open_file_dialog(GtkWindow* parent, const nlohmann::json& options,
                      std::function<void(Answer)> respond);

}  // namespace velkor::webview
