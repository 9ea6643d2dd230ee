// The file and folder picker: the system's IFileOpenDialog, answering a file system path.
#include <shobjidl.h>

#include <string>

#include "platform/webview/win32_app.h"
#include "platform/win32/webview2_loader.h"
#include "platform/win32/wide.h"

namespace velkor::webview {

void open_file_dialog(HWND owner, const nlohmann::json& options, Responder respond) {
    using Microsoft::WRL::ComPtr;
    const bool directory = options.is_object() && options.value("directory", false) == true;
    auto text_option = [&](const char* name) {
        return options.is_object() && options.contains(name) && options[name].is_string()
                   ? options[name].get<std::string>()
                   : std::string();
    };
    ComPtr<IFileOpenDialog> dialog;
    HRESULT result = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_PPV_ARGS(&dialog));
    if (FAILED(result)) {
        respond(Answer::failure("cannot open the file dialog: " + win32::hresult_text(result)));
        return;
    }
    FILEOPENDIALOGOPTIONS flags = 0;
    dialog->GetOptions(&flags);
    flags |= FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOCHANGEDIR;
    if (directory) flags |= FOS_PICKFOLDERS;
    dialog->SetOptions(flags);
    if (const std::string title = text_option("title"); !title.empty()) {
        dialog->SetTitle(win32::wide(title).c_str());
    }
    // Start in the given folder when it exists.
    if (const std::string start = text_option("defaultPath"); !start.empty()) {
        ComPtr<IShellItem> folder;
        if (SUCCEEDED(SHCreateItemFromParsingName(win32::wide(start).c_str(), nullptr,
                                                  IID_PPV_ARGS(&folder)))) {
            dialog->SetFolder(folder.Get());
        }
    }
    result = dialog->Show(owner);
    if (result == HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
        respond(Answer::success("null"));
        return;
    }
    ComPtr<IShellItem> chosen;
    PWSTR path = nullptr;
    if (FAILED(result) || FAILED(result = dialog->GetResult(&chosen)) ||
        FAILED(result = chosen->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
        respond(Answer::failure("the file dialog failed: " + win32::hresult_text(result)));
        return;
    }
    const std::string chosen_path = win32::narrow(path);
    CoTaskMemFree(path);
    respond(Answer::success(json_text(nlohmann::json(chosen_path))));
}

}  // namespace velkor::webview
