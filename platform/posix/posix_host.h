#pragma once
// The host of this machine: a Windows personality over POSIX (see host.h).
#include <memory>

#include "platform/host.h"

namespace velkor::posix {

std::unique_ptr<Host> make_host();

}  // namespace velkor::posix
