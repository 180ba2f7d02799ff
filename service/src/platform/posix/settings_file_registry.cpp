/*
 * Answers registry reads from a settings file. OpenKey reads the whole file and keeps its text
 * under a new key number; QueryValue looks names up in that snapshot until CloseKey drops it, so a
 * later change to the file shows only through a key opened afterwards. The mutex guards the
 * snapshots and the key counter. File errors go back to the caller as Windows error numbers.
 */
#include "platform/settings_file_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "settings_file.h"

namespace venkoip {

namespace {

constexpr long kErrorFileNotFound = 2;
constexpr long kErrorAccessDenied = 5;
constexpr long kErrorInvalidHandle = 6;
constexpr long kErrorInvalidData = 13;
constexpr long kErrorMoreData = 234;
constexpr long kErrorBadKey = 1006;

// The file's text, or errno. Opened without blocking, so that a FIFO named by mistake
// cannot hold the report cycle; only a regular file is read.
struct FileText {
  std::string text;
  int error = 0;
};

FileText ReadWhole(const std::string& path) {
  FileText result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    result.error = errno;
    return result;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    result.error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    result.error = EINVAL;
  } else {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result.error = errno;
        break;
      }
      if (got == 0) break;
      result.text.append(buffer, static_cast<std::size_t>(got));
      // Checked after the append, so the text passes the limit by at most one buffer before
      // reading stops; a file of exactly the limit is accepted.
      if (result.text.size() > kSettingsFileLimit) {
        result.error = EFBIG;
        break;
      }
    }
  }
  ::close(fd);
  // A read that fails midway hands out no partial text.
  if (result.error != 0) result.text.clear();
  return result;
}

long WindowsError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EINVAL:
    case EFBIG:
      return kErrorInvalidData;
    default:
      return kErrorBadKey;
  }
}

}  // namespace

long SettingsFileRegistry::OpenKey(const std::string&, std::uint32_t, RegistryKey* key) {
  FileText file = ReadWhole(path_);
  if (file.error != 0) return WindowsError(file.error);
  // Locked only after the file has been read, so slow file access does not hold up queries on
  // other keys.
  std::lock_guard lock(mutex_);
  *key = next_key_++;
  open_[*key] = std::move(file.text);
  return 0;
}

long SettingsFileRegistry::QueryValue(RegistryKey key, const std::string& name, std::uint32_t* type,
                                      char* data, std::uint32_t* size) {
  std::optional<std::string> value;
  {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(key);
    if (it == open_.end()) return kErrorInvalidHandle;
    // The value is copied under the lock, so a CloseKey in another thread cannot pull it away
    // while it is written out below.
    value = FindSetting(it->second, name);
  }
  if (!value) return kErrorFileNotFound;
  // Stored as a text value with its terminating zero, as a .reg import stores one. The
  // file is capped far below 4 GiB, so the size fits.
  const auto needed = static_cast<std::uint32_t>(value->size() + 1);
  *type = kRegSz;
  // A null buffer asks for the size alone: the value "15" gives 3, two characters and the zero.
  if (data == nullptr) {
    *size = needed;
    return 0;
  }
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  std::memcpy(data, value->c_str(), needed);
  *size = needed;
  return 0;
}

long SettingsFileRegistry::CloseKey(RegistryKey key) {
  std::lock_guard lock(mutex_);
  return open_.erase(key) == 1 ? 0 : kErrorInvalidHandle;
}

// Reads the file afresh, so the answer describes the file now, not the snapshots of open keys.
std::string SettingsFileRegistry::Problem() const {
  const FileText file = ReadWhole(path_);
  if (file.error == 0) return "";
  if (file.error == EINVAL) return "not a regular file";
  if (file.error == EFBIG) return "larger than " + std::to_string(kSettingsFileLimit) + " bytes";
  return std::strerror(file.error);
}

}  // namespace venkoip
