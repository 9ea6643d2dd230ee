#pragma once
#include "shell/command.h"

namespace velkor {

void spawn_update_command(Call call);

}  // namespace velkor
