#pragma once
// The operating system's message texts for its error numbers.

#include <cstdint>
#include <string>

namespace venkoip {

// Removes every trailing blank, control character and full stop: the system's texts end
// in ".\r\n", and the texts built around them supply their own punctuation.
std::string TrimSystemText(std::string text);

// The system's message text for a Windows error number, in the system's default language,
// trimmed as above; empty when the system has no text for the number (Wine has none for
// several socket errors). Windows only.
std::string SystemMessageText(std::uint32_t code);

}  // namespace venkoip
