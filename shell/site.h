#pragma once
#include "platform/webview/bridge.h"

namespace velkor {

// Runs `site` as a task; the task reads `path` and answers the call.
void spawn_site_command(Call call);

}  // namespace velkor
