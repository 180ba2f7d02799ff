// Stands in for the program entry's installation step with the machine's own platform, so
// the dialogs and the fatal message box can be shown on a real screen without ip.exe.
//   install_probe [--deny-manager] ARGS...
// --deny-manager makes opening the service control manager fail with error 5 (access
// denied), which Wine never does for a real OpenSCManagerA; everything after that failure
// (the system's text, EOSError, the fatal box) is the product's own code.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fatal_box.h"
#include "platform/install_platform.h"
#include "service_install.h"

namespace venkoip {
namespace {

class ManagerDenied final : public InstallPlatform {
 public:
  explicit ManagerDenied(InstallPlatform& real) : real_(real) {}
  ScHandle OpenManager(std::uint32_t, std::uint32_t* error) override {
    *error = 5;
    return 0;
  }
  ScHandle Create(ScHandle m, const ServiceRecord& r, std::uint32_t* e) override {
    return real_.Create(m, r, e);
  }
  ScHandle Open(ScHandle m, const std::string& n, std::uint32_t a, std::uint32_t* e) override {
    return real_.Open(m, n, a, e);
  }
  bool Delete(ScHandle s, std::uint32_t* e) override { return real_.Delete(s, e); }
  void Close(ScHandle h) override { real_.Close(h); }
  std::string ExecutablePath() override { return real_.ExecutablePath(); }
  void ShowMessageBox(const std::string& c, const std::string& t, DialogIcon i) override {
    real_.ShowMessageBox(c, t, i);
  }
  std::string SystemText(std::uint32_t code) override { return real_.SystemText(code); }

 private:
  InstallPlatform& real_;
};

}  // namespace
}  // namespace venkoip

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  venkoip::InstallPlatform* platform = &venkoip::SystemInstallPlatform();
  venkoip::ManagerDenied denied(*platform);
  if (!args.empty() && args[0] == "--deny-manager") {
    platform = &denied;
    args.erase(args.begin());
  }
  try {
    return venkoip::RunInstallSwitches(args, *platform) ? 0 : 3;
  } catch (...) {
    venkoip::ShowFatalException(std::current_exception(), *platform);
  }
  return 0;
}
