#include "platform/system_text.h"

#include <windows.h>

namespace venkoip {

std::string SystemMessageText(std::uint32_t code) {
  // The system sizes the buffer, so a text of any length comes whole.
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result;
  if (text != nullptr) {
    result.assign(text, length);
    LocalFree(text);
  }
  return TrimSystemText(std::move(result));
}

}  // namespace venkoip
