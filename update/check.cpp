#include "update/check.h"
namespace velkor {
void spawn_check_command(Call call) { call.respond(Answer::failure("check: not built yet")); }
}  // namespace velkor
