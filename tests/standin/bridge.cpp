#include "standin/bridge.h"

// winsock2.h before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <thread>

namespace standin::bridge {
namespace {

SOCKET peer = INVALID_SOCKET;
std::mutex send_mutex;

std::string wsa_text(const char* what) {
    return std::string(what) + " failed: " + std::to_string(WSAGetLastError());
}

void read_lines(SOCKET s, const std::function<void(std::string)>& on_line,
                const std::function<void()>& on_end) {
    std::string pending;
    char buffer[65536];
    for (;;) {
        const int n = recv(s, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            on_line(pending.substr(start, end - start));
        pending.erase(0, start);
    }
    on_end();
}

}  // namespace

std::optional<std::string> connect(const std::string& address,
                                   std::function<void(std::string line)> on_line,
                                   std::function<void()> on_end) {
    if (peer != INVALID_SOCKET) return std::nullopt;
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos) return "no port in " + address;
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return wsa_text("WSAStartup");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints,
                    &found) != 0 ||
        found == nullptr) {
        return wsa_text("getaddrinfo");
    }
    SOCKET s = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (s == INVALID_SOCKET) {
        freeaddrinfo(found);
        return wsa_text("socket");
    }
    const int connected = ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen));
    freeaddrinfo(found);
    if (connected != 0) {
        std::string error = wsa_text("connect");
        closesocket(s);
        return error;
    }
    BOOL no_delay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
               sizeof no_delay);
    peer = s;
    std::thread(read_lines, s, std::move(on_line), std::move(on_end)).detach();
    return std::nullopt;
}

bool active() {
    return peer != INVALID_SOCKET;
}

void send(const nlohmann::json& message) {
    if (peer == INVALID_SOCKET) return;
    const std::string line =
        message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::lock_guard lock(send_mutex);
    size_t sent = 0;
    while (sent < line.size()) {
        const int n = ::send(peer, line.data() + sent, static_cast<int>(line.size() - sent), 0);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string base64(const std::string& bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace standin::bridge
