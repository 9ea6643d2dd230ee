#pragma once
// The registry through the wide Reg* calls of advapi32.
#include <string>

#include "platform/host.h"

namespace velkor::win32 {

OsResult<void> reg_create_key(Hive hive, const std::string& key);
OsResult<bool> reg_key_exists(Hive hive, const std::string& key);
OsResult<RegValue> reg_query(Hive hive, const std::string& key, const std::string& name);
OsResult<void> reg_set(Hive hive, const std::string& key, const std::string& name,
                       const RegValue& value);
OsResult<void> reg_delete_tree(Hive hive, const std::string& key);

}  // namespace velkor::win32
