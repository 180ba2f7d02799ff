/*
 * Drives the settings reader against an in-memory fake registry that counts opens, closes, queries
 * and bad closes. A reading goes through OpenSettings, then ReadSetting for the values, then
 * CloseSettings, and ParseInterval turns the interval text into a number. The helpers ReadAll and
 * ReadOne run that sequence and close the store even when a step throws, so the tests can check
 * the error raised and the handle balance together. A missing key or value shows as empty text,
 * while a wrong type or a failed data query raises ERegistryException.
 */
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors.h"
#include "settings.h"
#include "settings/fake_registry.h"

namespace venkoip {
namespace {

// The explicit size keeps zero bytes inside the literal and lets a row count the literal's own
// terminator: Z("site-7", 7) is six characters and a zero. Building the string from the bare
// pointer would stop at the first zero.
std::string Z(const char* data, std::size_t size) { return std::string(data, size); }

// One reading as the report cycle makes it, with the store closed on every way out.
struct Reading {
  std::string site;
  std::string host;
  std::int32_t interval = 0;
};

// The values are read in the order siteID, host, interval, and the interval is parsed last, so
// when several are bad the first one in that order decides which exception the caller sees.
Reading ReadAll(Registry& registry) {
  auto store = OpenSettings(registry);
  // Declared after the store, so its destructor runs while the store still exists, both on the
  // normal return and when ReadSetting or ParseInterval throws.
  struct Closer {
    std::unique_ptr<SettingsStore>& store;
    ~Closer() { CloseSettings(std::move(store)); }
  } closer{store};
  Reading reading;
  reading.site = ReadSetting(*store, "siteID");
  reading.host = ReadSetting(*store, "host");
  const std::string interval = ReadSetting(*store, "interval");
  reading.interval = ParseInterval(interval);
  return reading;
}

// Reads one value from a fresh store and closes it; rethrows what ReadSetting raised.
std::string ReadOne(Registry& registry, const std::string& name) {
  auto store = OpenSettings(registry);
  try {
    std::string text = ReadSetting(*store, name);
    CloseSettings(std::move(store));
    return text;
  } catch (...) {
    // The key must be closed before the exception leaves, because callers check for zero open
    // handles right after catching it.
    CloseSettings(std::move(store));
    throw;
  }
}

struct ValueCase {
  const char* label;
  std::string name;
  std::uint32_t type;
  // The raw bytes to store. A row that wants a terminating zero has to include it in the count.
  std::string data;
  std::string expected;  // the text read, when error is empty
  std::string error;     // the ERegistryException message, or empty
};

// Type and size work together here: a zero-length value reads as empty even as REG_BINARY or
// REG_DWORD, but the same types with data are refused. Text ends at the first zero byte, so the
// six bytes of "ab\0cd" with its terminator read as "ab".
TEST(ReadSetting, TypesAndContents) {
  // Stored without a terminator, so the row also shows that the whole length comes back when no
  // zero ends the text.
  const std::string long_text(100000, 'a');
  const ValueCase cases[] = {
      {"REG_SZ with its zero", "siteID", kRegSz, Z("site-7", 7), "site-7", ""},
      {"REG_SZ stored without a zero", "siteID", kRegSz, "abc", "abc", ""},
      {"REG_EXPAND_SZ is not expanded", "siteID", kRegExpandSz, Z("%COMPUTERNAME%-1", 17),
       "%COMPUTERNAME%-1", ""},
      {"inner zero byte ends the text", "siteID", kRegSz, Z("ab\0cd", 6), "ab", ""},
      {"zero byte first", "host", kRegSz, Z("\0abc", 5), "", ""},
      {"only a zero byte", "host", kRegSz, Z("", 1), "", ""},
      {"three blanks kept", "host", kRegSz, Z("   ", 4), "   ", ""},
      {"scheme, port and path kept", "host", kRegSz, Z("http://h.test:81/x", 19),
       "http://h.test:81/x", ""},
      {"8-bit bytes unchanged", "siteID", kRegSz, Z("caf\xE9", 5), "caf\xE9", ""},
      {"interval text", "interval", kRegSz, Z(" 15", 4), " 15", ""},
      {"no length limit", "siteID", kRegSz, long_text, long_text, ""},
      {"REG_SZ of size 0", "siteID", kRegSz, "", "", ""},
      {"REG_BINARY of size 0", "host", kRegBinary, "", "", ""},
      {"REG_DWORD of size 0", "interval", kRegDword, "", "", ""},
      {"REG_DWORD refused", "interval", kRegDword, Z("\x0F\0\0\0", 4), "",
       "Invalid data type for 'interval'"},
      {"REG_MULTI_SZ refused", "siteID", kRegMultiSz, Z("a\0b\0", 5), "",
       "Invalid data type for 'siteID'"},
      {"REG_BINARY with data refused", "host", kRegBinary, "xy", "",
       "Invalid data type for 'host'"},
      {"REG_NONE with data refused", "host", kRegNone, Z("h", 2), "",
       "Invalid data type for 'host'"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new registry for each row, so the handle count below belongs to this row alone.
    FakeRegistry registry;
    registry.SetValue(kSettingsKey, c.name, c.type, c.data);
    if (c.error.empty()) {
      EXPECT_EQ(ReadOne(registry, c.name), c.expected);
    } else {
      try {
        ReadOne(registry, c.name);
        // Without this line a reading that raised nothing would skip the catch block and the row
        // would pass.
        ADD_FAILURE() << "no error";
      } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), c.error);
        EXPECT_STREQ(e.ClassName(), "ERegistryException");
      }
    }
    EXPECT_EQ(registry.OpenHandles(), 0);
  }
}

// A value that is absent is not an error, unlike one whose data query fails, and a miss leaves the
// same store usable for the next read.
TEST(ReadSetting, MissingValueReadsEmpty) {
  FakeRegistry registry;
  registry.SetString(kSettingsKey, "siteID", "s1");
  auto store = OpenSettings(registry);
  EXPECT_EQ(ReadSetting(*store, "host"), "");
  EXPECT_EQ(ReadSetting(*store, "interval"), "");
  EXPECT_EQ(ReadSetting(*store, "siteID"), "s1");
  CloseSettings(std::move(store));
}

TEST(ReadSetting, ValueNamesIgnoreCaseAsWindowsDoes) {
  FakeRegistry registry;
  // Both the key path and the value name are written in a different case from the one the reader
  // asks for, so both lookups have to ignore case.
  registry.SetString("SOFTWARE\\venko apps\\IP", "SITEID", "s2");
  EXPECT_EQ(ReadOne(registry, "siteID"), "s2");
}

TEST(OpenSettings, MissingKeyGivesEmptyValuesAndTheEmptyIntervalError) {
  FakeRegistry registry;
  // A sibling key under the same parent, to show that a near match is not opened in place of the
  // settings key.
  registry.SetString("Software\\Venko Apps\\other", "siteID", "not ours");
  auto store = OpenSettings(registry);
  EXPECT_FALSE(store->opened);
  // One attempt for each access right: a missing key does not end the sequence early. It is an
  // ASSERT because the loop below would prove nothing on an empty list.
  ASSERT_EQ(registry.OpenAttempts().size(), 3u);
  for (const auto& attempt : registry.OpenAttempts()) {
    EXPECT_EQ(attempt.path, "Software\\Venko Apps\\ip");
    EXPECT_NE(attempt.result, 0);
  }
  EXPECT_EQ(ReadSetting(*store, "siteID"), "");
  EXPECT_EQ(ReadSetting(*store, "host"), "");
  const std::string interval = ReadSetting(*store, "interval");
  EXPECT_EQ(interval, "");
  // With no key open, ReadSetting answers with empty text without asking the registry at all.
  EXPECT_EQ(registry.Queries(), 0);
  CloseSettings(std::move(store));
  EXPECT_EQ(registry.Closes(), 0);
  EXPECT_EQ(registry.BadCloses(), 0);
  // Opening and reading raise nothing for a missing key, so the failure first appears when the
  // empty interval is parsed.
  try {
    ParseInterval(interval);
    ADD_FAILURE() << "the empty interval was accepted";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'' is not a valid integer value");
  }
}

TEST(OpenSettings, TriesTheAccessRightsInOrderAndKeepsTheFirstThatWorks) {
  struct AccessCase {
    const char* label;
    std::vector<std::uint32_t> refused;
    std::vector<std::uint32_t> attempts;
    bool opened;
  };
  // The rights narrow from 0x20019 (KEY_READ) to 0x20009, the same without the notify bit 0x10,
  // and then to 0x1 (KEY_QUERY_VALUE). Attempts stop at the first right granted, so refusing only
  // 0x20019 gives two attempts and an open store.
  const AccessCase cases[] = {
      {"KEY_READ granted", {}, {0x20019}, true},
      {"KEY_READ refused", {0x20019}, {0x20019, 0x20009}, true},
      {"only KEY_QUERY_VALUE granted", {0x20019, 0x20009}, {0x20019, 0x20009, 0x1}, true},
      {"every right refused", {0x20019, 0x20009, 0x1}, {0x20019, 0x20009, 0x1}, false},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRegistry registry;
    registry.SetString(kSettingsKey, "siteID", "site");
    for (std::uint32_t access : c.refused) registry.RefuseAccess(access);

    auto store = OpenSettings(registry);
    std::vector<std::uint32_t> attempts;
    for (const auto& attempt : registry.OpenAttempts()) attempts.push_back(attempt.access);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(store->opened, c.opened);
    // Refused attempts must leave no handle behind, so there is one open handle after success
    // however many rights were tried first.
    EXPECT_EQ(registry.OpenHandles(), c.opened ? 1 : 0);
    EXPECT_EQ(ReadSetting(*store, "siteID"), c.opened ? "site" : "");
    CloseSettings(std::move(store));
    EXPECT_EQ(registry.OpenHandles(), 0);
    EXPECT_EQ(registry.BadCloses(), 0);
  }
}

// Between the size query and the data query another program may change the value.
TEST(ReadSetting, ChangesBetweenTheTwoQueries) {
  // Each row changes the stored value after its size is known and before its data is fetched.
  struct RaceCase {
    const char* label;
    std::function<void(FakeRegistry&)> change;
    std::optional<std::string> expected;  // nullopt: the error below
    std::string error;
  };
  // The value starts as "h.test". "longer.host" no longer fits the size first reported, so the
  // data query fails. "ab" fits and is read as it now stands. The four REG_DWORD bytes fit too, so
  // that row gets past the query and fails on the type instead.
  const RaceCase cases[] = {
      {"value removed", [](FakeRegistry& r) { r.DeleteValue(kSettingsKey, "host"); },
       std::nullopt, "Failed to get data for 'host'"},
      {"value grew", [](FakeRegistry& r) { r.SetString(kSettingsKey, "host", "longer.host"); },
       std::nullopt, "Failed to get data for 'host'"},
      {"key removed", [](FakeRegistry& r) { r.DeleteKey(kSettingsKey); }, std::nullopt,
       "Failed to get data for 'host'"},
      {"access lost", [](FakeRegistry& r) { r.FailDataQueries(FakeRegistry::kErrorAccessDenied); },
       std::nullopt, "Failed to get data for 'host'"},
      {"value shrank", [](FakeRegistry& r) { r.SetValue(kSettingsKey, "host", kRegSz, "ab"); },
       "ab", ""},
      // The type is tested on what the data query returned, not on what the size query saw.
      {"became a REG_DWORD",
       [](FakeRegistry& r) { r.SetValue(kSettingsKey, "host", kRegDword, Z("\1\0\0\0", 4)); },
       std::nullopt, "Invalid data type for 'host'"},
  };
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRegistry registry;
    registry.SetString(kSettingsKey, "host", "h.test");
    bool changed = false;
    // The hook may run again on a later size query. The flag applies the change only once, and the
    // check after the reading uses it to prove that the hook ran at all.
    registry.AfterSizeQuery([&] {
      if (!changed) c.change(registry);
      changed = true;
    });
    if (c.expected) {
      EXPECT_EQ(ReadOne(registry, "host"), *c.expected);
    } else {
      try {
        ReadOne(registry, "host");
        ADD_FAILURE() << "no error";
      } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), c.error);
      }
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(registry.OpenHandles(), 0);
  }
}

TEST(ReadSetting, OpensAndClosesNothingItself) {
  FakeRegistry registry;
  registry.SetString(kSettingsKey, "siteID", "s");
  registry.SetValue(kSettingsKey, "interval", kRegDword, Z("\1\0\0\0", 4));
  auto store = OpenSettings(registry);
  // Good and refused reads alternate on one store, so a type error must neither close the key nor
  // spoil the next read.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(ReadSetting(*store, "siteID"), "s");
    EXPECT_THROW(ReadSetting(*store, "interval"), ERegistryException);
  }
  EXPECT_EQ(registry.Opens(), 1);
  EXPECT_EQ(registry.Closes(), 0);
  CloseSettings(std::move(store));
  EXPECT_EQ(registry.Closes(), 1);
}

// Covers two kinds of empty store: a null pointer, and a store whose key could not be opened.
// Neither has a handle, so no close may reach the registry.
TEST(CloseSettings, ToleratesAnEmptyStore) {
  CloseSettings(nullptr);
  FakeRegistry registry;
  CloseSettings(OpenSettings(registry));
  EXPECT_EQ(registry.Closes(), 0);
  EXPECT_EQ(registry.BadCloses(), 0);
}

// Many readings in a row, completing and failing in every way, leave no key open, and every
// handle is closed exactly once.
TEST(Settings, HandlesStayBalancedOverManyReadings) {
  struct Scenario {
    const char* label;
    std::function<void(FakeRegistry&)> prepare;
    std::string error;  // empty: the reading completes
    // False where no open succeeds, which makes the expected number of opens 0 instead of 50.
    bool key_opens = true;
  };
  const Scenario scenarios[] = {
      {"complete",
       [](FakeRegistry& r) {
         r.SetString(kSettingsKey, "siteID", "s");
         r.SetString(kSettingsKey, "host", "h");
         r.SetString(kSettingsKey, "interval", "5");
       },
       ""},
      {"interval missing", [](FakeRegistry& r) { r.SetString(kSettingsKey, "siteID", "s"); },
       "'' is not a valid integer value"},
      {"interval not a number", [](FakeRegistry& r) { r.SetString(kSettingsKey, "interval", "1.5"); },
       "'1.5' is not a valid integer value"},
      {"interval REG_DWORD",
       [](FakeRegistry& r) { r.SetValue(kSettingsKey, "interval", kRegDword, Z("\5\0\0\0", 4)); },
       "Invalid data type for 'interval'"},
      {"siteID REG_MULTI_SZ",
       [](FakeRegistry& r) { r.SetValue(kSettingsKey, "siteID", kRegMultiSz, Z("a\0", 3)); },
       "Invalid data type for 'siteID'"},
      {"data query fails",
       [](FakeRegistry& r) {
         r.SetString(kSettingsKey, "siteID", "s");
         r.FailDataQueries(FakeRegistry::kErrorAccessDenied);
       },
       "Failed to get data for 'siteID'"},
      {"key missing", [](FakeRegistry&) {}, "'' is not a valid integer value", false},
      {"key refused",
       [](FakeRegistry& r) {
         // The interval is present and valid, but with all three rights refused it cannot be
         // reached, so the outcome equals that of a missing key.
         r.SetString(kSettingsKey, "interval", "5");
         for (std::uint32_t access : {kKeyRead, kKeyReadNoNotify, kKeyQueryValue}) {
           r.RefuseAccess(access);
         }
       },
       "'' is not a valid integer value", false},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.label);
    FakeRegistry registry;
    s.prepare(registry);
    for (int i = 0; i < 50; ++i) {
      try {
        ReadAll(registry);
        // Reached only when nothing was thrown, so a row that expects an error fails here.
        EXPECT_EQ(s.error, "") << "reading " << i;
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), s.error) << "reading " << i;
      }
      // Stops at the first reading that leaves a handle open, so the message names that reading.
      ASSERT_EQ(registry.OpenHandles(), 0) << "reading " << i;
    }
    // Opens counts successful opens, not attempts: a missing key is tried on each reading and
    // still gives 0.
    EXPECT_EQ(registry.Opens(), s.key_opens ? 50 : 0);
    // Equal counts alone could hide one handle closed twice and another left open; the bad-close
    // check below rules that out.
    EXPECT_EQ(registry.Closes(), registry.Opens());
    EXPECT_EQ(registry.BadCloses(), 0);
  }
}

TEST(Settings, CompleteReadingReturnsTheThreeValues) {
  FakeRegistry registry;
  registry.SetString(kSettingsKey, "siteID", "site 9");
  registry.SetValue(kSettingsKey, "host", kRegExpandSz, Z("%H%", 4));
  // " -$A" has a leading blank, a minus sign and a $ that marks hexadecimal, so A is 10 and the
  // result is -10.
  registry.SetString(kSettingsKey, "interval", " -$A");
  const Reading reading = ReadAll(registry);
  EXPECT_EQ(reading.site, "site 9");
  EXPECT_EQ(reading.host, "%H%");
  EXPECT_EQ(reading.interval, -10);
  EXPECT_EQ(registry.Opens(), 1);
  EXPECT_EQ(registry.Closes(), 1);
}

}  // namespace
}  // namespace venkoip
