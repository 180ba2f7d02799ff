/*
 * Asks the system afresh on each call for an error's text or the executable's path, through one
 * shared object.
 */
#include "platform/process_texts.h"

#include <windows.h>

#include "platform/system_text.h"

namespace venkoip {

namespace {

class Win32ProcessTexts : public ProcessTexts {
 public:
  std::string ErrorText(std::uint32_t error) override { return SystemMessageText(error); }

  std::string ModuleFileName() override {
    char path[MAX_PATH + 1] = {};
    // Failure returns 0, which gives an empty text.
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, length);
  }
};

}  // namespace

ProcessTexts& SystemProcessTexts() {
  static Win32ProcessTexts texts;
  return texts;
}

}  // namespace venkoip
