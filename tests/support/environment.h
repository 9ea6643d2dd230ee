#pragma once
// Changes an environment variable of the test process (its children inherit it) for a scope, then
// restores it.
//
//   velkor::test::ScopedEnv proxy("HTTPS_PROXY", url);
#include <optional>
#include <string>

namespace velkor::test {

void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace velkor::test
