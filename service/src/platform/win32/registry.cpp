// The machine's registry through the 8-bit (ANSI) functions, so texts arrive in the
// system's ANSI code page. Read only: nothing here can create, write or delete.

#include "platform/registry.h"

#include <windows.h>

namespace venkoip {

namespace {

HKEY ToHandle(RegistryKey key) { return reinterpret_cast<HKEY>(key); }

class Win32Registry final : public Registry {
 public:
  long OpenKey(const std::string& path, std::uint32_t access, RegistryKey* key) override {
    HKEY handle = nullptr;
    const LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &handle);
    if (rc == ERROR_SUCCESS) *key = reinterpret_cast<RegistryKey>(handle);
    return rc;
  }

  // RegQueryValueExA never expands REG_EXPAND_SZ data (RegGetValue would), which is what
  // the settings want. It does not terminate the data either; the caller does.
  long QueryValue(RegistryKey key, const std::string& name, std::uint32_t* type, char* data,
                  std::uint32_t* size) override {
    DWORD value_type = REG_NONE;
    DWORD value_size = data != nullptr ? *size : 0;
    const LONG rc = RegQueryValueExA(ToHandle(key), name.c_str(), nullptr, &value_type,
                                     reinterpret_cast<BYTE*>(data), &value_size);
    *type = value_type;
    *size = value_size;
    return rc;
  }

  long CloseKey(RegistryKey key) override { return RegCloseKey(ToHandle(key)); }
};

}  // namespace

Registry& SystemRegistry() {
  static Win32Registry registry;
  return registry;
}

}  // namespace venkoip
