// The settings read through the machine's real registry (Wine's under test). The test writes
// its values under a scratch key of its own and removes it at the end; the product's key is
// never touched.

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "errors.h"
#include "platform/registry.h"
#include "settings.h"

namespace venkoip {
namespace {

// The fixture writes through its own handle, key_, while Read opens the same path anew through
// OpenSettings, so the values travel through the system's registry between the two.
class SystemRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time from sharing a scratch key.
    path_ = "Software\\VenkoIP-test-" + std::to_string(GetCurrentProcessId());
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0,
                              KEY_READ | KEY_WRITE, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }

  void TearDown() override {
    // key_ is still null if creating the key failed. The handle is closed before the delete
    // because Windows keeps a deleted key until its last handle is closed.
    if (key_ != nullptr) RegCloseKey(key_);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, path_.c_str()), ERROR_SUCCESS);
  }

  // Stores exactly data.size() bytes, so a caller that wants a terminating zero must count it in.
  // A failed ASSERT leaves only this function, and the test goes on.
  void Set(const char* name, DWORD type, const std::string& data) {
    ASSERT_EQ(RegSetValueExA(key_, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS)
        << name;
  }

  std::string Read(const std::string& name) {
    auto store = OpenSettings(SystemRegistry(), path_);
    // Makes sure that an empty result comes from the value and not from a key that failed to open.
    EXPECT_TRUE(store->opened);
    try {
      std::string text = ReadSetting(*store, name);
      CloseSettings(std::move(store));
      return text;
    } catch (...) {
      // Closes the key before rethrowing, so a refused type does not leave a handle on the scratch
      // key that TearDown deletes.
      CloseSettings(std::move(store));
      throw;
    }
  }

  std::string path_;
  HKEY key_ = nullptr;
};

TEST_F(SystemRegistryTest, ReadsTextValues) {
  struct Case {
    const char* label;
    const char* name;
    DWORD type;
    std::string data;
    std::string expected;
  };
  const Case cases[] = {
      {"REG_SZ", "siteID", REG_SZ, std::string("site-42", 8), "site-42"},
      {"REG_EXPAND_SZ unexpanded", "expand", REG_EXPAND_SZ, std::string("%SystemRoot%\\x", 15),
       "%SystemRoot%\\x"},
      {"inner zero byte", "inner", REG_SZ, std::string("ab\0cd", 6), "ab"},
      {"stored without a zero", "unterminated", REG_SZ, "abc", "abc"},
      {"three blanks", "host", REG_SZ, std::string("   ", 4), "   "},
      {"zero-length REG_BINARY", "emptybin", REG_BINARY, "", ""},
      {"zero-length REG_SZ", "emptysz", REG_SZ, "", ""},
      {"zero-length REG_DWORD", "emptydword", REG_DWORD, "", ""},
  };
  // The value names are distinct, so all rows can be stored first and then read side by side from
  // one key.
  for (const Case& c : cases) Set(c.name, c.type, c.data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Read(c.name), c.expected);
  }
  EXPECT_EQ(Read("missing"), "");
}

// The REG_DWORD holds 15, a usable interval as a number, and is still refused, because only text
// types are accepted when there is data.
TEST_F(SystemRegistryTest, RefusesOtherTypesNamingTheValue) {
  Set("interval", REG_DWORD, std::string("\x0F\0\0\0", 4));
  Set("siteID", REG_MULTI_SZ, std::string("a\0b\0", 5));
  Set("host", REG_BINARY, "xy");
  for (const char* name : {"interval", "siteID", "host"}) {
    SCOPED_TRACE(name);
    try {
      Read(name);
      ADD_FAILURE() << "no error";
    } catch (const ERegistryException& e) {
      EXPECT_EQ(e.Message(), std::string("Invalid data type for '") + name + "'");
    }
  }
}

TEST_F(SystemRegistryTest, MissingKeyReadsEmptyAndIsNotCreated) {
  const std::string missing = path_ + "\\missing";
  auto store = OpenSettings(SystemRegistry(), missing);
  EXPECT_FALSE(store->opened);
  EXPECT_EQ(ReadSetting(*store, "siteID"), "");
  EXPECT_EQ(ReadSetting(*store, "interval"), "");
  CloseSettings(std::move(store));

  // Asks Windows directly, past the settings code: if OpenSettings had created the key, this open
  // would succeed.
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, missing.c_str(), 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(SystemRegistryTest, ReadsTheIntervalThroughTheWholeReading) {
  // Five characters and the terminator. The reader drops the zero, and the parser accepts the
  // leading blank and the 0x prefix, so 0F becomes 15.
  Set("interval", REG_SZ, std::string(" 0x0F", 6));
  auto store = OpenSettings(SystemRegistry(), path_);
  const std::string text = ReadSetting(*store, "interval");
  CloseSettings(std::move(store));
  EXPECT_EQ(ParseInterval(text), 15);
}

}  // namespace
}  // namespace venkoip
