#include "settings.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "errors.h"

#ifndef VENKOIP_DEFAULT_REPORT_HOST
#error "VENKOIP_DEFAULT_REPORT_HOST must be defined by the build (CMake cache variable)"
#endif

namespace venkoip {

const char* const DefaultReportHost = VENKOIP_DEFAULT_REPORT_HOST;

namespace {

// KEY_READ first, then the same without KEY_NOTIFY, then the bare right to query values:
// an administrator may have granted only the narrower rights on the key.
constexpr std::uint32_t kAccessAttempts[] = {kKeyRead, kKeyReadNoNotify, kKeyQueryValue};

[[noreturn]] void FailInterval(const std::string& text) {
  throw EConvertError("'" + text + "' is not a valid integer value");
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::unique_ptr<SettingsStore> OpenSettings(Registry& registry, const std::string& path) {
  auto store = std::make_unique<SettingsStore>(SettingsStore{registry});
  for (std::uint32_t access : kAccessAttempts) {
    RegistryKey key = 0;
    if (registry.OpenKey(path, access, &key) == 0) {
      store->key = key;
      store->opened = true;
      break;
    }
  }
  return store;
}

std::string ReadSetting(const SettingsStore& store, const std::string& name) {
  if (!store.opened) return std::string();

  std::uint32_t type = kRegNone;
  std::uint32_t size = 0;
  if (store.registry.QueryValue(store.key, name, &type, nullptr, &size) != 0) return std::string();
  // An empty value of any type reads as empty text; its type is never looked at.
  if (size == 0) return std::string();

  // The registry does not terminate what it hands back (a string may have been stored
  // without its zero), so the buffer has one byte more than the data, which stays zero.
  std::string buffer(static_cast<std::size_t>(size) + 1, '\0');
  std::uint32_t read = size;
  if (store.registry.QueryValue(store.key, name, &type, buffer.data(), &read) != 0) {
    throw ERegistryException("Failed to get data for '" + name + "'");
  }
  if (type != kRegSz && type != kRegExpandSz) {
    throw ERegistryException("Invalid data type for '" + name + "'");
  }
  if (read > size) read = size;
  buffer[read] = '\0';
  buffer.resize(buffer.find('\0'));
  return buffer;
}

std::int32_t ParseInterval(const std::string& text) {
  return ParseInterval(text.data(), text.size());
}

std::int32_t ParseInterval(const char* text, std::size_t n) {
  const auto fail = [text, n]() { FailInterval(std::string(text, n)); };
  std::size_t i = 0;
  while (i < n && text[i] == ' ') ++i;

  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == n) fail();

  std::size_t hex_prefix = 0;
  if (text[i] == '$' || text[i] == 'x' || text[i] == 'X') {
    hex_prefix = 1;
  } else if (text[i] == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex_prefix = 2;
  }

  if (hex_prefix != 0) {
    i += hex_prefix;
    if (i == n) fail();
    std::uint32_t value = 0;
    for (; i < n; ++i) {
      const int digit = HexDigitValue(text[i]);
      if (digit < 0 || value > 0x0FFFFFFFu) fail();
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    // Hexadecimal texts denote the 32-bit pattern itself: $FFFFFFFF is -1 and a minus sign
    // negates modulo 2^32, so there is no range check beyond the digit limit above.
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
  }

  // Before each digit the value is at most 214748364, so value * 10 + 9 fits in 32 bits.
  std::uint32_t value = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9' || value > 214748364u) fail();
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (negative) {
    if (value > 2147483648u) fail();
    return static_cast<std::int32_t>(0u - value);
  }
  if (value > 2147483647u) fail();
  return static_cast<std::int32_t>(value);
}

void CloseSettings(std::unique_ptr<SettingsStore> store) noexcept {
  if (!store || !store->opened) return;
  // Nothing was written, so a failed close loses nothing; this runs on the way out of a
  // reading that may already be failing and must not replace that failure.
  try {
    store->registry.CloseKey(store->key);
  } catch (...) {
  }
  store->opened = false;
}

}  // namespace venkoip
