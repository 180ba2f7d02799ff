#pragma once
// Where a code address lies: the module (executable or library) that holds it.

#include <cstdint>
#include <string>

namespace venkoip {

struct CodeLocation {
  std::string module_file_name;  // without the directory, e.g. "ip.exe"; empty when unknown
  std::uintptr_t offset = 0;     // the address relative to the module's base; the address itself when unknown
};

CodeLocation LocateCode(const void* address);

}  // namespace venkoip
