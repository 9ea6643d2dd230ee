#pragma once
// cmd's built-in commands; each gives its exit code. `text` is the command text after the name.
#include <string>

#include "platform/posix/tools/cmd_parse.h"

namespace velkor::cmd {

int cmd_ping(const Args& args);
int cmd_del(const Args& args);
int cmd_rmdir(const Args& args);
// start ["title"] [/D folder] [/B] [/WAIT] [/MIN] [/MAX] program [arguments]
int cmd_start(const std::string& text, const Args& args);
int cmd_echo(const std::string& text);
int cmd_type(const Args& args);
int cmd_mkdir(const Args& args);
int cmd_cd(const Args& args);

}  // namespace velkor::cmd
