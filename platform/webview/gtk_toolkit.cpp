#include "platform/webview/gtk_toolkit.h"

#include <gtk/gtk.h>

#include <string>

#include "platform/webview/shell.h"

namespace velkor::webview {
namespace {

struct Identity {
    std::string identifier;
    std::string product_name;
};

Identity& identity() {
    static Identity id;
    return id;
}

}  // namespace

void set_identity(const std::string& identifier, const std::string& product_name) {
    identity() = Identity{identifier, product_name};
}

bool identity_set() {
    return !identity().identifier.empty();
}

// GTK is initialised once, by the first message box or window, with the application's identity.
// GTK would otherwise switch the process to the user's locale, and every number the launcher
// writes or reads (printf, strtod) would follow it; the process stays in the "C" locale.
bool toolkit_ready() {
    static int ready = -1;
    if (ready == -1) {
        gtk_disable_setlocale();
        if (!identity().identifier.empty()) g_set_prgname(identity().identifier.c_str());
        if (!identity().product_name.empty())
            g_set_application_name(identity().product_name.c_str());
        ready = gtk_init_check(nullptr, nullptr) ? 1 : 0;
    }
    return ready == 1;
}

}  // namespace velkor::webview
