// Reads the version resource of the program under test (its path in VENKOIP_PROGRAM) as
// Explorer and PowerShell do, through the version library, and compares it with the version
// and texts the build was configured with.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A Unix path (as CMake knows the program) becomes the Windows path of Wine's drive Z:.
std::string WindowsPath(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

class VersionResource : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* program = std::getenv("VENKOIP_PROGRAM");
    ASSERT_NE(program, nullptr) << "VENKOIP_PROGRAM names the program under test";
    path_ = WindowsPath(program);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path_.c_str(), &ignored);
    ASSERT_NE(size, 0u) << path_ << " has no version resource, error " << GetLastError();
    data_.resize(size);
    ASSERT_TRUE(GetFileVersionInfoA(path_.c_str(), 0, size, data_.data())) << GetLastError();
  }

  // The string value NAME of the resource's first language block, as VerQueryValueA
  // returns it; "(missing)" when there is none.
  std::string Text(const std::string& name) {
    struct Translation {
      WORD language;
      WORD code_page;
    }* translations = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(data_.data(), "\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &length) ||
        length < sizeof *translations) {
      return "(no translation)";
    }
    char key[64];
    std::snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\%s", translations->language,
                  translations->code_page, name.c_str());
    char* value = nullptr;
    if (!VerQueryValueA(data_.data(), key, reinterpret_cast<void**>(&value), &length) ||
        value == nullptr) {
      return "(missing)";
    }
    return std::string(value, length > 0 && value[length - 1] == '\0' ? length - 1 : length);
  }

  std::string path_;
  std::vector<char> data_;
};

TEST_F(VersionResource, FixedPartCarriesTheProjectVersion) {
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(data_.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_GE(length, sizeof *fixed);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD ms = (VENKOIP_VERSION_MAJOR << 16) | VENKOIP_VERSION_MINOR;
  const DWORD ls = VENKOIP_VERSION_PATCH << 16;
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u) << "no debug or pre-release flag";
}

TEST_F(VersionResource, TextsAreTheConfiguredOnes) {
  const struct {
    const char* name;
    const char* expected;
  } rows[] = {
      {"ProductName", "VenkoIP"},
      {"ProductVersion", VENKOIP_VERSION},
      {"FileVersion", VENKOIP_VERSION},
      {"FileDescription", VENKOIP_IP_DESCRIPTION},
      {"LegalCopyright", VENKOIP_COPYRIGHT},
      {"CompanyName", VENKOIP_COMPANY},
      {"OriginalFilename", "ip.exe"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Text(row.name), row.expected) << row.name;
  }
}

}  // namespace
