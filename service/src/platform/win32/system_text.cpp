#include "platform/system_text.h"

#include <windows.h>

namespace venkoip {

std::string SystemMessageText(std::uint32_t code) {
  // The longest system message is far below this; FormatMessageA cuts a longer one.
  char buffer[1024];
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                     0, buffer, sizeof buffer, nullptr);
  return TrimSystemText(std::string(buffer, length));
}

}  // namespace venkoip
