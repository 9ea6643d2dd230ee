#include "update/update_command.h"
namespace velkor {
void spawn_update_command(Call call) { call.respond(Answer::failure("update: not built yet")); }
}  // namespace velkor
