#pragma once
// Failures travel as exceptions that carry the exact text the system shows or logs.
// ClassName() is the name that the fatal message box prints.

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace venkoip {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

// A settings value that is of the wrong type or cannot be read.
class ERegistryException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "ERegistryException"; }
};

// A text that is no integer.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EConvertError"; }
};

// The system refused a resource (a timer).
class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const noexcept override { return "EOutOfResources"; }
};

// A failed system call; the message is "System Error.  Code: %d.\r\n%s".
class EOSError : public Exception {
 public:
  EOSError(std::string message, std::uint32_t error_code)
      : Exception(std::move(message)), error_code_(error_code) {}
  std::uint32_t ErrorCode() const noexcept { return error_code_; }
  const char* ClassName() const noexcept override { return "EOSError"; }

 private:
  std::uint32_t error_code_;
};

}  // namespace venkoip
