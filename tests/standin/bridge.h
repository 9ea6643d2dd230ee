#pragma once
// The stand-in runtime's connection to a real browser engine on the host (tests/bridge/): JSON
// lines over one loopback TCP connection per process. What the launcher asks of the web view goes
// out; what the page does comes back, one line at a time, on a reader thread of its own.
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace standin::bridge {

// Connects to "host:port" and starts reading: each line to `on_line`, then `on_end` once the
// peer has closed, both on the reader thread. The error's text when it cannot connect.
std::optional<std::string> connect(const std::string& address,
                                   std::function<void(std::string line)> on_line,
                                   std::function<void()> on_end);
// Whether a connection was made in this process.
bool active();
// One message, as one line; from any thread.
void send(const nlohmann::json& message);

// Standard Base64 of bytes, as the host side decodes response bodies.
std::string base64(const std::string& bytes);

}  // namespace standin::bridge
