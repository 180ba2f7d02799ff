#pragma once
// The message box for a failure that leaves the program entry.

#include <cstdint>
#include <exception>
#include <string>

#include "platform/dialogs.h"

namespace venkoip {

inline constexpr char kFatalBoxTitle[] = "Application Error";

// "Exception %s in module %s at %p.\r\n%s%s\r\n": the class name, the module's file name, the
// address relative to the module in eight upper-case hexadecimal digits, the message, and a
// full stop when the message is not empty and does not already end with one.
std::string FatalMessageText(const std::string& class_name, const std::string& module_file_name,
                             std::uint32_t offset, const std::string& message);

// Shows the failure in the fatal message box and returns once it is closed. A venkoip::Exception
// shows its class, message and the place where it was raised; anything else shows as
// "Exception" with an empty message, placed at the caller of this function.
void ShowFatalException(std::exception_ptr failure, Dialogs& dialogs);

}  // namespace venkoip
