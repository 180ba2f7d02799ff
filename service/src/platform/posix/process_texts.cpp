/*
 * Supplies trimmed errno texts and the running executable's path through one shared object,
 * created on first use.
 */
#include "platform/process_texts.h"

#include <unistd.h>

#include <cstring>

#include "platform/system_text.h"

namespace venkoip {

namespace {

class PosixProcessTexts final : public ProcessTexts {
 public:
  // The numbers the Linux host reports are errno values.
  std::string ErrorText(std::uint32_t error) override {
    return TrimSystemText(std::strerror(static_cast<int>(error)));
  }

  std::string ModuleFileName() override {
    char path[4096];
    // readlink adds no terminating zero, so the returned size bounds the text; a failure gives the
    // fixed name.
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : "venkoip-report";
  }
};

}  // namespace

ProcessTexts& SystemProcessTexts() {
  static PosixProcessTexts texts;
  return texts;
}

}  // namespace venkoip
