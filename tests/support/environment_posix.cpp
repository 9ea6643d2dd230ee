/*
 * POSIX versions of the setters: setenv with overwrite enabled, and unsetenv.
 */
#include <cstdlib>

#include "support/environment.h"

namespace velkor::test {

void set_env(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

void unset_env(const char* name) {
    ::unsetenv(name);
}

}  // namespace velkor::test
