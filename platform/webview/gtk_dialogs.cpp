#include "platform/webview/gtk_dialogs.h"

#include <string>

#include "platform/posix/prefix.h"
#include "platform/webview/gtk_app.h"
#include "platform/webview/gtk_toolkit.h"
#include "platform/webview/host_path.h"

// The message box sets its icon through the image API GTK 3 marks deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace velkor::webview {
namespace {

using json = nlohmann::json;
using Responder = std::function<void(Answer)>;

void on_file_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
    std::string answer = "null";
    if (response == GTK_RESPONSE_ACCEPT) {
        if (const GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))); file) {
            answer = json_text(json(windows_path_from_host(file.get())));
        }
    }
    (*static_cast<Responder*>(data))(Answer::success(answer));
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void open_file_dialog(GtkWindow* parent, const json& options, Responder respond) {
    const bool directory = options.is_object() && options.value("directory", false) == true;
    std::string title;
    if (options.is_object() && options.contains("title") && options["title"].is_string()) {
        title = options["title"].get<std::string>();
    }
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.empty() ? nullptr : title.c_str(), parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
        GTK_RESPONSE_CANCEL, directory ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    // Start in the given folder (a Windows path), else in the home folder rather than "Recent".
    std::string start = g_get_home_dir();
    if (options.is_object() && options.contains("defaultPath") &&
        options["defaultPath"].is_string()) {
        if (auto folder = posix::Prefix(posix::prefix_from_environment())
                              .to_host(options["defaultPath"].get<std::string>())) {
            start = *folder;
        }
    }
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    // The dialog owns the responder and frees it with its handler.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(on_file_dialog_response), new Responder(std::move(respond)),
        [](gpointer data, GClosure*) { delete static_cast<Responder*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
}

bool message_box(const std::string& caption, const std::string& text, bool yes_no) {
    if (!toolkit_ready()) return false;
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                               yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG);
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(dialog), icon);
    gtk_widget_show(icon);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Yes is the default button, as in the Windows message box.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog),
                                    yes_no ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return yes_no && response == GTK_RESPONSE_YES;
}

}  // namespace velkor::webview
