/*
 * Sets a variable for the lifetime of the object, then restores its old value or unsets it.
 */
#include "support/environment.h"

#include <cstdlib>

namespace velkor::test {

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied at once, because the later set_env call may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    set_env(name, value);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        set_env(name_, *old_);
    else
        unset_env(name_);
}

}  // namespace velkor::test
