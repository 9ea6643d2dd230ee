// velkor-window-probe <page folder>: the launcher's window and configuration serving the files of
// a test page folder instead of the embedded page, with the launcher's command handler. Two extra
// commands for the page: "report" prints its arguments as one JSON line on standard output,
// "quit" {code} asks the application to exit with that code, "emit_from_thread" {event, payload}
// emits the event from a thread of its own and answers once it has.
#include <brotli/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "platform/webview/shell.h"
#include "shell/settings.h"
#include "shell/window_config.h"
#include "update/app.h"

namespace fs = std::filesystem;
using velkor::webview::EmbeddedAsset;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: velkor-window-probe <page folder>\n");
        return 2;
    }
    const fs::path root = argv[1];
    std::list<std::string> keys;
    std::list<std::string> blobs;
    std::vector<EmbeddedAsset> assets;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 64;
        std::string packed(size, '\0');
        BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              content.size(), reinterpret_cast<const uint8_t*>(content.data()),
                              &size, reinterpret_cast<uint8_t*>(packed.data()));
        packed.resize(size);
        keys.push_back("/" + entry.path().lexically_relative(root).generic_string());
        blobs.push_back(std::move(packed));
        assets.push_back({keys.back(), reinterpret_cast<const unsigned char*>(blobs.back().data()),
                          blobs.back().size()});
    }

    velkor::webview::set_identity(velkor::kIdentifier, velkor::kProductName);
    auto page = velkor::page_handler(std::make_shared<velkor::SharedApp>());
    auto handler = [page](velkor::Call call) {
        if (call.name == "report") {
            std::printf(
                "%s\n",
                call.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
            std::fflush(stdout);
            call.respond(velkor::Answer::success("null"));
            return true;
        }
        if (call.name == "quit") {
            const int code = call.args.value("code", 0);
            call.respond(velkor::Answer::success("null"));
            call.app->request_exit(code);
            return true;
        }
        if (call.name == "emit_from_thread") {
            std::thread([call = std::move(call)] {
                const bool sent =
                    call.app->emit(call.args.value("event", ""),
                                   call.args.value("payload", nlohmann::json()).dump());
                call.respond(velkor::Answer::success(sent ? "true" : "false"));
            }).detach();
            return true;
        }
        return page(std::move(call));
    };
    auto app = velkor::webview::WebviewApp::create(
        velkor::app_config(velkor::settings(), assets, velkor::webview::embedded_icons()), handler);
    if (!app) {
        std::fprintf(stderr, "velkor-window-probe: %s\n", app.error().c_str());
        return 101;
    }
    (*app)->run();
}
