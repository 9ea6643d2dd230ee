#include "shell/site.h"
namespace velkor {
void spawn_site_command(Call call) { call.respond(Answer::failure("site: not built yet")); }
}  // namespace velkor
