#pragma once
#include "shell/command.h"

namespace velkor {

void spawn_check_command(Call call);

}  // namespace velkor
