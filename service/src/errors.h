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
  // Never inlined, so that the return address is the place that raised the exception; the
  // fatal message box shows it relative to its module. A subclass does the same in its own
  // constructor and passes the address on, since an inherited constructor would record a
  // place inside itself.
  [[gnu::noinline]] explicit Exception(std::string message)
      : Exception(std::move(message), __builtin_return_address(0)) {}
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }
  // The code address at which the exception was raised.
  const void* Address() const noexcept { return address_; }

 protected:
  Exception(std::string message, const void* address)
      : message_(std::move(message)), address_(address) {}

 private:
  std::string message_;
  const void* address_;
};

// A settings value that is of the wrong type or cannot be read.
class ERegistryException : public Exception {
 public:
  [[gnu::noinline]] explicit ERegistryException(std::string message)
      : Exception(std::move(message), __builtin_return_address(0)) {}
  const char* ClassName() const noexcept override { return "ERegistryException"; }
};

// A text that is no integer.
class EConvertError : public Exception {
 public:
  [[gnu::noinline]] explicit EConvertError(std::string message)
      : Exception(std::move(message), __builtin_return_address(0)) {}
  const char* ClassName() const noexcept override { return "EConvertError"; }
};

// The system refused a resource (a timer).
class EOutOfResources : public Exception {
 public:
  [[gnu::noinline]] explicit EOutOfResources(std::string message)
      : Exception(std::move(message), __builtin_return_address(0)) {}
  const char* ClassName() const noexcept override { return "EOutOfResources"; }
};

// A failed system call; the message is "System Error.  Code: %d.\r\n%s".
class EOSError : public Exception {
 public:
  [[gnu::noinline]] EOSError(std::string message, std::uint32_t error_code)
      : Exception(std::move(message), __builtin_return_address(0)), error_code_(error_code) {}
  std::uint32_t ErrorCode() const noexcept { return error_code_; }
  const char* ClassName() const noexcept override { return "EOSError"; }

 private:
  std::uint32_t error_code_;
};

}  // namespace venkoip
