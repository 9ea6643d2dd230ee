#include <cstdlib>

#include "support/environment.h"

namespace velkor::test {

// The C library's copy and the process's own block both change; an empty value removes it.
void set_env(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}

void unset_env(const char* name) {
    _putenv_s(name, "");
}

}  // namespace velkor::test
