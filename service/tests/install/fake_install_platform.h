/*
 * Stands in for the system's service manager and message boxes, so that install code can run
 * without touching either. A test sets the public fields first, runs the code, then reads back the
 * call log, the service records and the dialogs. Handles are fixed numbers, which lets the log
 * show which handle went into each call.
 */
#pragma once
// An InstallPlatform that records every call in order and fails where a test tells it to.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/install_platform.h"

namespace venkoip::testing {

struct ShownDialog {
  std::string caption;
  std::string text;
  DialogIcon icon;
  bool operator==(const ShownDialog&) const = default;
};

class FakeInstallPlatform : public InstallPlatform {
 public:
  // The two handles differ from each other and from 0, the failure result, so "Close 0x100" and
  // "Close 0x200" tell the manager and the service apart.
  static constexpr ScHandle kManager = 0x100;
  static constexpr ScHandle kService = 0x200;

  // Error numbers for the calls that should fail; 0 lets the call succeed. A failing call
  // with error 0 stands for a failure the system gives no number for.
  std::uint32_t open_manager_error = 0;
  std::uint32_t create_error = 0;
  std::uint32_t open_service_error = 0;
  std::uint32_t delete_error = 0;
  // These flags alone decide whether a call fails; the error number is stored through the pointer
  // in either case.
  bool open_manager_fails = false;
  bool create_fails = false;
  bool open_service_fails = false;
  bool delete_fails = false;

  std::string executable_path = "C:\\Program Files\\Venko\\ip.exe";
  std::map<std::uint32_t, std::string> system_texts;

  // Entries are added before the outcome is chosen, so failed calls appear too. ExecutablePath and
  // SystemText add none.
  std::vector<std::string> calls;
  std::vector<ServiceRecord> created;
  std::vector<ShownDialog> dialogs;

  ScHandle OpenManager(std::uint32_t access, std::uint32_t* error) override {
    calls.push_back("OpenManager " + Hex(access));
    *error = open_manager_error;
    return open_manager_fails ? 0 : kManager;
  }
  ScHandle Create(ScHandle manager, const ServiceRecord& record, std::uint32_t* error) override {
    calls.push_back("Create " + Hex(manager));
    // Kept even when creation then fails, because the log entry holds only the manager handle.
    created.push_back(record);
    *error = create_error;
    return create_fails ? 0 : kService;
  }
  ScHandle Open(ScHandle manager, const std::string& name, std::uint32_t access,
                std::uint32_t* error) override {
    calls.push_back("Open " + Hex(manager) + " " + name + " " + Hex(access));
    *error = open_service_error;
    return open_service_fails ? 0 : kService;
  }
  bool Delete(ScHandle service, std::uint32_t* error) override {
    calls.push_back("Delete " + Hex(service));
    *error = delete_error;
    return !delete_fails;
  }
  void Close(ScHandle handle) override { calls.push_back("Close " + Hex(handle)); }
  std::string ExecutablePath() override { return executable_path; }
  void ShowMessageBox(const std::string& caption, const std::string& text,
                      DialogIcon icon) override {
    calls.push_back("ShowMessageBox " + caption);
    dialogs.push_back({caption, text, icon});
  }
  std::string SystemText(std::uint32_t code) override {
    const auto it = system_texts.find(code);
    // A code without an entry gives an empty text.
    return it == system_texts.end() ? std::string() : it->second;
  }

  static std::string Hex(std::uint64_t value) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    // The loop body runs at least once, so 0 gives "0x0". Digits come lowest first and go in at
    // the front: 31 yields F, then 1, hence "0x1F".
    do {
      text.insert(text.begin(), digits[value % 16]);
      value /= 16;
    } while (value != 0);
    return "0x" + text;
  }
};

}  // namespace venkoip::testing
