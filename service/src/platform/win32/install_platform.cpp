#include "platform/install_platform.h"

#include <windows.h>

#include "platform/system_text.h"

namespace venkoip {
namespace {

SC_HANDLE AsScHandle(ScHandle handle) { return reinterpret_cast<SC_HANDLE>(handle); }
ScHandle FromScHandle(SC_HANDLE handle) { return reinterpret_cast<ScHandle>(handle); }

// CreateServiceA takes the dependencies as one buffer of zero-terminated names closed by
// an empty name.
std::string DependencyList(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) list += name + '\0';
  list += '\0';
  return list;
}

class Win32InstallPlatform final : public InstallPlatform {
 public:
  ScHandle OpenManager(std::uint32_t access, std::uint32_t* error) override {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, access);
    *error = manager == nullptr ? GetLastError() : 0;
    return FromScHandle(manager);
  }

  ScHandle Create(ScHandle manager, const ServiceRecord& record, std::uint32_t* error) override {
    const std::string dependencies = DependencyList(record.dependencies);
    DWORD tag = 0;
    SC_HANDLE service = CreateServiceA(
        AsScHandle(manager), record.service_name.c_str(), record.display_name.c_str(),
        record.desired_access, record.service_type, record.start_type, record.error_control,
        record.binary_path.c_str(), record.load_order_group.c_str(),
        record.request_tag ? &tag : nullptr, dependencies.c_str(),
        record.account ? record.account->c_str() : nullptr, record.password.c_str());
    *error = service == nullptr ? GetLastError() : 0;
    return FromScHandle(service);
  }

  ScHandle Open(ScHandle manager, const std::string& name, std::uint32_t access,
                std::uint32_t* error) override {
    SC_HANDLE service = OpenServiceA(AsScHandle(manager), name.c_str(), access);
    *error = service == nullptr ? GetLastError() : 0;
    return FromScHandle(service);
  }

  bool Delete(ScHandle service, std::uint32_t* error) override {
    const bool deleted = DeleteService(AsScHandle(service)) != 0;
    *error = deleted ? 0 : GetLastError();
    return deleted;
  }

  void Close(ScHandle handle) override { CloseServiceHandle(AsScHandle(handle)); }

  std::string ExecutablePath() override {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // A path cut at MAX_PATH is reported with the full length; it is kept as cut.
    return std::string(path, length < sizeof path ? length : sizeof path - 1);
  }

  void ShowMessageBox(const std::string& caption, const std::string& text,
                      DialogIcon icon) override {
    // Without an owner window the system centres the box on the screen; task-modal keeps
    // the program's other windows (it has none on screen) from taking input meanwhile.
    const UINT icon_flag = icon == DialogIcon::kError ? MB_ICONERROR : MB_ICONINFORMATION;
    MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK | icon_flag | MB_TASKMODAL);
  }

  std::string SystemText(std::uint32_t code) override { return SystemMessageText(code); }
};

}  // namespace

InstallPlatform& SystemInstallPlatform() {
  static Win32InstallPlatform platform;
  return platform;
}

}  // namespace venkoip
