/*
 * Turns an address into the bare file name of the module holding it and the offset from that
 * module's load base. An address in no module keeps its full value as the offset.
 */
#include "platform/code_location.h"

#include <windows.h>

namespace venkoip {

CodeLocation LocateCode(const void* address) {
  CodeLocation location;
  location.offset = reinterpret_cast<std::uintptr_t>(address);
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCSTR>(address), &module)) {
    return location;
  }
  location.offset -= reinterpret_cast<std::uintptr_t>(module);
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(module, path, sizeof path);
  // A path that fills the buffer may be cut, so it gives an empty name.
  const std::string full(path, length < sizeof path ? length : 0);
  const auto cut = full.find_last_of("\\/:");
  location.module_file_name = cut == std::string::npos ? full : full.substr(cut + 1);
  return location;
}

}  // namespace venkoip
