#pragma once
// The texts of the running program that only the operating system knows, as the service host
// writes them to the event log.

#include <cstdint>
#include <string>

namespace venkoip {

class ProcessTexts {
 public:
  virtual ~ProcessTexts() = default;
  // The system's message text for the error number with its trailing blanks, controls and
  // full stops removed (TrimSystemText); empty when the system has none.
  virtual std::string ErrorText(std::uint32_t error) = 0;
  // The full path of the program's executable file (GetModuleFileNameA).
  virtual std::string ModuleFileName() = 0;
};

// The running program's own (Windows only).
ProcessTexts& SystemProcessTexts();

}  // namespace venkoip
