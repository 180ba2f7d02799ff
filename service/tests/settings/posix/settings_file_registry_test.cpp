// The Linux reporter's settings file behind the registry interface: read through
// OpenSettings and ReadSetting as the report cycle reads it, from real files.

#include "platform/settings_file_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "errors.h"
#include "settings.h"

namespace venkoip {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/venkoip-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/report.conf";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& text) {
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file << text;
  }

  // One value read as the report cycle reads it, with the store closed afterwards.
  std::string Read(SettingsFileRegistry& registry, const std::string& name) {
    auto store = OpenSettings(registry);
    std::string text = ReadSetting(*store, name);
    CloseSettings(std::move(store));
    return text;
  }

  std::string dir_;
  std::string path_;
};

TEST_F(SettingsFileTest, ValuesReadAsTheRegistrysTextValuesRead) {
  const std::string long_text(60000, 'a');
  const struct {
    const char* label;
    std::string line;
    std::string expected;
  } cases[] = {
      {"plain", "siteID=site-7\n", "site-7"},
      {"a zero byte ends the text, as in a registry value", std::string("siteID=ab\0cd\n", 13), "ab"},
      {"a zero byte first", std::string("siteID=\0abc\n", 12), ""},
      {"three blanks kept", "siteID=   \n", "   "},
      {"8-bit bytes unchanged", "siteID=caf\xE9\n", "caf\xE9"},
      {"no length limit below the file's", "siteID=" + long_text + "\n", long_text},
      {"missing reads empty", "host=h\n", ""},
  };
  SettingsFileRegistry registry(path_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Write(c.line);
    EXPECT_EQ(Read(registry, "siteID"), c.expected);
  }
}

TEST_F(SettingsFileTest, EveryReadingReadsTheFileAfresh) {
  SettingsFileRegistry registry(path_);
  Write("interval=5\n");
  EXPECT_EQ(Read(registry, "interval"), "5");
  Write("interval=7\n");
  EXPECT_EQ(Read(registry, "interval"), "7");
  // A reading keeps what it read, whatever happens to the file meanwhile.
  auto store = OpenSettings(registry);
  fs::remove(path_);
  EXPECT_EQ(ReadSetting(*store, "interval"), "7");
  CloseSettings(std::move(store));
  EXPECT_EQ(Read(registry, "interval"), "");
}

// A file that cannot be read is a missing key: every value empty, so the interval fails
// with the settings' own message; Problem() says why.
TEST_F(SettingsFileTest, UnreadableFilesReadAsAMissingKey) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir_ + "/big.conf";
  std::ofstream(big, std::ios::binary) << "interval=5\n" << std::string(kSettingsFileLimit, '#');
  const std::string at_limit = dir_ + "/limit.conf";
  std::ofstream(at_limit, std::ios::binary)
      << "interval=5\n#" << std::string(kSettingsFileLimit - 13, 'x') << "\n";
  ASSERT_EQ(fs::file_size(at_limit), kSettingsFileLimit);
  const struct {
    const char* label;
    std::string path;
    std::string problem;
  } cases[] = {
      {"missing", dir_ + "/none.conf", "No such file or directory"},
      {"a folder", dir_, "not a regular file"},
      // Opening a FIFO for reading would wait for a writer: the reading must not block.
      {"a FIFO", fifo, "not a regular file"},
      {"larger than the limit", big, "larger than 65536 bytes"},
      {"exactly at the limit", at_limit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SettingsFileRegistry registry(c.path);
    EXPECT_EQ(registry.Problem(), c.problem);
    auto store = OpenSettings(registry);
    EXPECT_EQ(store->opened, c.problem.empty());
    const std::string interval = ReadSetting(*store, "interval");
    CloseSettings(std::move(store));
    if (c.problem.empty()) {
      EXPECT_EQ(interval, "5");
    } else {
      EXPECT_EQ(interval, "");
      try {
        ParseInterval(interval);
        ADD_FAILURE() << "the empty interval was accepted";
      } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'' is not a valid integer value");
      }
    }
  }
}

TEST_F(SettingsFileTest, QueriesFollowTheRegistrysContract) {
  Write("siteID=abc\n");
  SettingsFileRegistry registry(path_);
  RegistryKey key = 0;
  ASSERT_EQ(registry.OpenKey("Software\\Venko Apps\\ip", kKeyRead, &key), 0);
  std::uint32_t type = kRegNone;
  std::uint32_t size = 0;
  ASSERT_EQ(registry.QueryValue(key, "siteID", &type, nullptr, &size), 0);
  EXPECT_EQ(type, kRegSz);
  EXPECT_EQ(size, 4u);  // with its zero
  char small[2];
  std::uint32_t small_size = sizeof small;
  EXPECT_EQ(registry.QueryValue(key, "siteID", &type, small, &small_size), 234);
  EXPECT_EQ(small_size, 4u);
  EXPECT_EQ(registry.QueryValue(key, "host", &type, nullptr, &size), 2);
  EXPECT_EQ(registry.CloseKey(key), 0);
  EXPECT_EQ(registry.CloseKey(key), 6);
  EXPECT_EQ(registry.QueryValue(key, "siteID", &type, nullptr, &size), 6);
}

}  // namespace
}  // namespace venkoip
