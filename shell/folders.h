#pragma once
// The launcher's configuration and folders.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkor {

struct Config {
    std::optional<std::string> game_dir;
};

struct DiskSpace {
    uint64_t free = 0;
    uint64_t total = 0;
    std::string drive;
};

std::string launcher_folder();
std::optional<std::string> load_config();
// The reader behind load_config: a Config for a valid "launcher.json" text, none for an invalid
// one.
std::optional<Config> parse_config(std::string_view text);
std::string save_config(const Config& config);  // the three-line JSON text
std::string game_folder();
std::string state_path();
std::expected<std::string, std::string> safe_join(const std::string& rel);
std::expected<DiskSpace, std::string> disk_space(const std::string& folder);

}  // namespace velkor
