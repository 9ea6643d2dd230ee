#pragma once
// What cmd's commands share of the machine: the prefix's paths, the error stream and redirection.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/posix/prefix.h"
#include "platform/posix/tools/cmd_parse.h"

namespace velkor::cmd {

posix::Prefix& prefix();

// The host path of a Windows path; none when its drive does not exist.
std::optional<std::string> host_path(const std::string& windows_path);

// One line on the error stream, after what was printed before it.
void print_error(const std::string& text);

// Redirections of one command; the streams are restored when the scope ends.
class RedirectScope {
  public:
    RedirectScope() = default;
    RedirectScope(const RedirectScope&) = delete;
    RedirectScope& operator=(const RedirectScope&) = delete;
    // False when a target cannot be opened.
    bool apply(const std::vector<Redirect>& redirects);
    ~RedirectScope();

  private:
    std::vector<std::pair<int, int>> saved_;
};

}  // namespace velkor::cmd
