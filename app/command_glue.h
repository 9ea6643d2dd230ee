#pragma once
// What the shell's commands take from the update layer's state.
#include <string>
#include <vector>

#include "update/app.h"

namespace velkor {

// The launch path of the last verified update list, or the built-in one.
std::string launch_path(SharedApp& state);
// The file keys the state cache records, as recorded.
std::vector<std::string> cached_file_keys();

}  // namespace velkor
