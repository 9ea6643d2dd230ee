#pragma once
// The host of a Windows machine: the Win32 API behind the host interface (see host.h).
#include <memory>

#include "platform/host.h"

namespace velkor::win32 {

std::unique_ptr<Host> make_host();

}  // namespace velkor::win32
