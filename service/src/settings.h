#pragma once
// The three report settings under HKEY_LOCAL_MACHINE\Software\Venko Apps\ip, read afresh in
// every report cycle and never written.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/registry.h"

namespace venkoip {

inline constexpr const char* kSettingsKey = "Software\\Venko Apps\\ip";

// The host of the report server used when the "host" setting is empty; fixed at build time.
extern const char* const DefaultReportHost;

// One reading of the settings: made by OpenSettings, released by CloseSettings.
struct SettingsStore {
  Registry& registry;
  RegistryKey key = 0;
  bool opened = false;
};

// Opens the key for reading, trying KEY_READ, 0x20009 and KEY_QUERY_VALUE in this order.
// Never raises: when every attempt fails the store has no key and every value reads empty.
// The product always reads kSettingsKey; tests of the real registry pass a scratch key so
// that they never touch the machine's own settings.
std::unique_ptr<SettingsStore> OpenSettings(Registry& registry,
                                            const std::string& path = kSettingsKey);

// The value's text, cut at its first zero byte; empty when the value is missing, of size 0,
// or the store has no key. Raises ERegistryException "Invalid data type for '%s'" or
// "Failed to get data for '%s'".
std::string ReadSetting(const SettingsStore& store, const std::string& name);

// The 32-bit integer that text denotes (decimal or "$"/"x"/"0x" hexadecimal, leading spaces,
// one sign). Raises EConvertError "'%s' is not a valid integer value" with text unchanged.
std::int32_t ParseInterval(const std::string& text);
// The same over a byte range; reads exactly size bytes from data.
std::int32_t ParseInterval(const char* data, std::size_t size);

// Closes the key if one is open and releases the store. Never raises.
void CloseSettings(std::unique_ptr<SettingsStore> store) noexcept;

}  // namespace venkoip
