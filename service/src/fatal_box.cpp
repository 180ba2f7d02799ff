#include "fatal_box.h"

#include <cstdio>

#include "errors.h"
#include "platform/code_location.h"

namespace venkoip {

std::string FatalMessageText(const std::string& class_name, const std::string& module_file_name,
                             std::uint32_t offset, const std::string& message) {
  char address[9];
  std::snprintf(address, sizeof address, "%08X", static_cast<unsigned>(offset));
  const bool add_stop = !message.empty() && message.back() != '.';
  return "Exception " + class_name + " in module " + module_file_name + " at " + address +
         ".\r\n" + message + (add_stop ? "." : "") + "\r\n";
}

// Kept out of line so that the return address is the caller's, the place a foreign throw is
// caught when nothing better is known.
[[gnu::noinline]] void ShowFatalException(std::exception_ptr failure, Dialogs& dialogs) {
  std::string class_name = "Exception";
  std::string message;
  const void* address = __builtin_return_address(0);
  try {
    std::rethrow_exception(failure);
  } catch (const Exception& e) {
    class_name = e.ClassName();
    message = e.Message();
    address = e.Address();
  } catch (...) {
  }
  const CodeLocation where = LocateCode(address);
  // The box shows 32 bits of the offset, as wide as any module of this program.
  dialogs.ShowMessageBox(kFatalBoxTitle,
                         FatalMessageText(class_name, where.module_file_name,
                                          static_cast<std::uint32_t>(where.offset), message),
                         DialogIcon::kError);
}

}  // namespace venkoip
