#include "platform/win32/registry.h"

#include <windows.h>

#include "platform/win32/host_error.h"
#include "platform/win32/wide.h"

namespace velkor::win32 {
namespace {

HKEY root_of(Hive hive) {
    return hive == Hive::local_machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

class OpenKey {
  public:
    static OsResult<OpenKey> open(Hive hive, const std::string& key, REGSAM access) {
        HKEY handle = nullptr;
        const LSTATUS status = RegOpenKeyExW(root_of(hive), wide(key).c_str(), 0, access, &handle);
        if (status != ERROR_SUCCESS) return fail(static_cast<unsigned long>(status));
        return OpenKey(handle);
    }
    OpenKey(OpenKey&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    OpenKey& operator=(OpenKey&&) = delete;
    ~OpenKey() {
        if (handle_) RegCloseKey(handle_);
    }
    HKEY get() const { return handle_; }

  private:
    explicit OpenKey(HKEY handle) : handle_(handle) {}
    HKEY handle_;
};

}  // namespace

OsResult<void> reg_create_key(Hive hive, const std::string& key) {
    HKEY handle = nullptr;
    const LSTATUS status =
        RegCreateKeyExW(root_of(hive), wide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &handle, nullptr);
    if (status != ERROR_SUCCESS) return fail(static_cast<unsigned long>(status));
    RegCloseKey(handle);
    return {};
}

OsResult<bool> reg_key_exists(Hive hive, const std::string& key) {
    auto opened = OpenKey::open(hive, key, KEY_READ);
    if (opened) return true;
    if (opened.error().code == ERROR_FILE_NOT_FOUND) return false;
    return std::unexpected(opened.error());
}

OsResult<RegValue> reg_query(Hive hive, const std::string& key, const std::string& name) {
    auto opened = OpenKey::open(hive, key, KEY_READ);
    if (!opened) return std::unexpected(opened.error());
    const std::wstring value_name = wide(name);
    RegValue value;
    value.data.resize(2048);
    while (true) {
        DWORD type = REG_NONE;
        DWORD size = static_cast<DWORD>(value.data.size());
        const LSTATUS status = RegQueryValueExW(opened->get(), value_name.c_str(), nullptr, &type,
                                                value.data.data(), &size);
        if (status == ERROR_MORE_DATA) {
            value.data.resize(size);  // the size the registry reports
            continue;
        }
        if (status != ERROR_SUCCESS) return fail(static_cast<unsigned long>(status));
        value.type = type;
        value.data.resize(size);
        return value;
    }
}

OsResult<void> reg_set(Hive hive, const std::string& key, const std::string& name,
                       const RegValue& value) {
    auto opened = OpenKey::open(hive, key, KEY_SET_VALUE);
    if (!opened) return std::unexpected(opened.error());
    const LSTATUS status = RegSetValueExW(opened->get(), wide(name).c_str(), 0, value.type,
                                          value.data.empty() ? nullptr : value.data.data(),
                                          static_cast<DWORD>(value.data.size()));
    if (status != ERROR_SUCCESS) return fail(static_cast<unsigned long>(status));
    return {};
}

OsResult<void> reg_delete_tree(Hive hive, const std::string& key) {
    const LSTATUS status = RegDeleteTreeW(root_of(hive), wide(key).c_str());
    if (status != ERROR_SUCCESS) return fail(static_cast<unsigned long>(status));
    return {};
}

}  // namespace velkor::win32
