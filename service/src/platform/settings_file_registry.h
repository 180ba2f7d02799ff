#pragma once
// The Linux reporter's settings: the file of NAME=VALUE lines (settings_file.h) seen through
// the registry interface, so that the report cycle reads it with the very rules and
// messages it reads the registry with. The file stands for the settings key: opening the key
// reads the whole file afresh, and each setting is a text value (REG_SZ).

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/registry.h"

namespace venkoip {

// A settings file is a few lines; a larger one is refused rather than read into memory.
inline constexpr std::size_t kSettingsFileLimit = 64 * 1024;

class SettingsFileRegistry : public Registry {
 public:
  explicit SettingsFileRegistry(std::string path) : path_(std::move(path)) {}

  // Reads the file whatever path is asked for. Returns 0, or a Windows error number when
  // the file cannot be read (2: missing, 5: not readable, 13: not a regular file or larger
  // than kSettingsFileLimit, 1006 for any other failure), which the settings take for a
  // missing key.
  long OpenKey(const std::string& path, std::uint32_t access, RegistryKey* key) override;
  // As RegQueryValueExA for a REG_SZ stored with its terminating zero; 2 for a name that no
  // line sets, 234 when *size is too small, 6 for a key that is not open.
  long QueryValue(RegistryKey key, const std::string& name, std::uint32_t* type, char* data,
                  std::uint32_t* size) override;
  long CloseKey(RegistryKey key) override;

  const std::string& Path() const { return path_; }
  // Why the file cannot be read now ("No such file or directory", ...), or "" when it can.
  std::string Problem() const;

 private:
  std::string path_;
  std::mutex mutex_;
  std::map<RegistryKey, std::string> open_;  // the text each open key read
  RegistryKey next_key_ = 1;
};

}  // namespace venkoip
