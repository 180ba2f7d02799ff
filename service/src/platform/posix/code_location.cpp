#include "platform/code_location.h"

#include <dlfcn.h>

namespace venkoip {

CodeLocation LocateCode(const void* address) {
  CodeLocation location;
  location.offset = reinterpret_cast<std::uintptr_t>(address);
  Dl_info info{};
  if (dladdr(address, &info) == 0) return location;
  location.offset -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  // For the main program glibc reports the name it was started by.
  const std::string full = info.dli_fname != nullptr ? info.dli_fname : "";
  const auto cut = full.find_last_of('/');
  location.module_file_name = cut == std::string::npos ? full : full.substr(cut + 1);
  return location;
}

}  // namespace venkoip
