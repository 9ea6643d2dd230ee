#pragma once
// The emulated registry: one file per hive under <prefix>/registry/. Keys and value names are
// case-insensitive and keep the case they were first written with. Every change takes an exclusive
// lock, re-reads the hive, and replaces the file by a fsynced temporary file; reads take a shared
// lock. A damaged hive reads as whatever records are still intact; the next write rewrites it.
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"

namespace velkor::posix {

class Registry {
  public:
    explicit Registry(std::string dir) : dir_(std::move(dir)) {}

    OsResult<void> create_key(Hive hive, const std::string& key);
    OsResult<bool> key_exists(Hive hive, const std::string& key);
    OsResult<RegValue> query(Hive hive, const std::string& key, const std::string& name);
    OsResult<void> set(Hive hive, const std::string& key, const std::string& name,
                       const RegValue& value);
    OsResult<void> delete_tree(Hive hive, const std::string& key);
    OsResult<void> delete_value(Hive hive, const std::string& key, const std::string& name);

    struct NamedValue {
        std::string name;
        RegValue value;
    };
    struct KeyListing {
        std::string path;  // as first written
        std::vector<NamedValue> values;
        std::vector<std::string> subkeys;  // full paths below the hive, as written
    };
    // The key's values and its direct sub-keys; missing key: code 2.
    OsResult<KeyListing> list(Hive hive, const std::string& key);

    std::string hive_file(Hive hive) const;

  private:
    std::string dir_;
};

}  // namespace velkor::posix
