#pragma once
// Read-only access to keys under HKEY_LOCAL_MACHINE. Functions return the Windows error
// number of the call (0 on success) instead of setting a thread-wide error.

#include <cstdint>
#include <string>

namespace venkoip {

using RegistryKey = std::uintptr_t;

inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;

inline constexpr std::uint32_t kKeyRead = 0x20019;
inline constexpr std::uint32_t kKeyReadNoNotify = 0x20009;
inline constexpr std::uint32_t kKeyQueryValue = 0x1;

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens path (relative to HKEY_LOCAL_MACHINE) with the given access; never creates it.
  virtual long OpenKey(const std::string& path, std::uint32_t access, RegistryKey* key) = 0;
  // With data == nullptr: stores the value's type and size in bytes. Otherwise reads at most
  // *size bytes into data and stores the type and the number of bytes read, as
  // RegQueryValueExA does (the data are not terminated).
  virtual long QueryValue(RegistryKey key, const std::string& name, std::uint32_t* type,
                          char* data, std::uint32_t* size) = 0;
  virtual long CloseKey(RegistryKey key) = 0;
};

// The machine's registry (Windows only).
Registry& SystemRegistry();

}  // namespace venkoip
