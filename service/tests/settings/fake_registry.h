#pragma once
// An in-memory registry for tests: keys (paths relative to HKEY_LOCAL_MACHINE) holding typed
// values, with the return codes of the Windows functions. It counts opens and closes so that
// tests can prove every handle is given back, can refuse chosen access rights, and can make
// the data query fail or change the value between the two queries of a reading.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace venkoip {

class FakeRegistry : public Registry {
 public:
  static constexpr long kErrorFileNotFound = 2;
  static constexpr long kErrorAccessDenied = 5;
  static constexpr long kErrorInvalidHandle = 6;
  static constexpr long kErrorMoreData = 234;
  static constexpr long kErrorKeyDeleted = 1018;

  struct OpenAttempt {
    std::string path;
    std::uint32_t access;
    long result;
  };

  // Key and value names compare without regard to ASCII case, as Windows compares them.
  void CreateKey(const std::string& path) { keys_[path]; }
  void DeleteKey(const std::string& path) { keys_.erase(path); }

  // Stores data exactly as given: a string value needs its terminating zero spelled out,
  // e.g. std::string("abc", 4), or is stored without one.
  void SetValue(const std::string& path, const std::string& name, std::uint32_t type,
                const std::string& data) {
    keys_[path][name] = Value{type, data};
  }
  // A REG_SZ value stored the way RegSetValueExA stores a C string: with its zero.
  void SetString(const std::string& path, const std::string& name, const std::string& text) {
    SetValue(path, name, kRegSz, text + std::string(1, '\0'));
  }
  void DeleteValue(const std::string& path, const std::string& name) {
    auto key = keys_.find(path);
    if (key != keys_.end()) key->second.erase(name);
  }

  // OpenKey with exactly this access right fails with ERROR_ACCESS_DENIED.
  void RefuseAccess(std::uint32_t access) { refused_.insert(access); }
  // Every query with a data buffer fails with error (0 turns this off).
  void FailDataQueries(long error) { data_query_error_ = error; }
  // Runs after every successful size query, before the data query that follows it.
  void AfterSizeQuery(std::function<void()> hook) { after_size_query_ = std::move(hook); }

  int Opens() const { return opens_; }
  int Closes() const { return closes_; }
  int BadCloses() const { return bad_closes_; }
  int OpenHandles() const { return static_cast<int>(handles_.size()); }
  int Queries() const { return queries_; }
  const std::vector<OpenAttempt>& OpenAttempts() const { return attempts_; }

  long OpenKey(const std::string& path, std::uint32_t access, RegistryKey* key) override {
    long result = 0;
    if (keys_.find(path) == keys_.end()) {
      result = kErrorFileNotFound;
    } else if (refused_.count(access) != 0) {
      result = kErrorAccessDenied;
    }
    attempts_.push_back(OpenAttempt{path, access, result});
    if (result != 0) return result;
    const RegistryKey handle = next_handle_;
    next_handle_ += 4;
    handles_[handle] = path;
    ++opens_;
    *key = handle;
    return 0;
  }

  long QueryValue(RegistryKey key, const std::string& name, std::uint32_t* type, char* data,
                  std::uint32_t* size) override {
    ++queries_;
    auto handle = handles_.find(key);
    if (handle == handles_.end()) return kErrorInvalidHandle;
    auto open_key = keys_.find(handle->second);
    if (open_key == keys_.end()) return kErrorKeyDeleted;
    if (data != nullptr && data_query_error_ != 0) return data_query_error_;
    auto value = open_key->second.find(name);
    if (value == open_key->second.end()) return kErrorFileNotFound;

    const Value current = value->second;
    const auto length = static_cast<std::uint32_t>(current.data.size());
    if (data == nullptr) {
      *type = current.type;
      *size = length;
      if (after_size_query_) after_size_query_();
      return 0;
    }
    if (*size < length) {
      *size = length;
      return kErrorMoreData;
    }
    std::memcpy(data, current.data.data(), length);
    *type = current.type;
    *size = length;
    return 0;
  }

  long CloseKey(RegistryKey key) override {
    if (handles_.erase(key) == 0) {
      ++bad_closes_;
      return kErrorInvalidHandle;
    }
    ++closes_;
    return 0;
  }

 private:
  struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const {
      return std::lexicographical_compare(
          a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) <
                   std::tolower(static_cast<unsigned char>(y));
          });
    }
  };
  struct Value {
    std::uint32_t type;
    std::string data;
  };

  std::map<std::string, std::map<std::string, Value, NoCase>, NoCase> keys_;
  std::map<RegistryKey, std::string> handles_;
  std::set<std::uint32_t> refused_;
  std::vector<OpenAttempt> attempts_;
  std::function<void()> after_size_query_;
  long data_query_error_ = 0;
  RegistryKey next_handle_ = 0x100;
  int opens_ = 0;
  int closes_ = 0;
  int bad_closes_ = 0;
  int queries_ = 0;
};

}  // namespace venkoip
