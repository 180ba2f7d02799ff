#include "event_source.h"

#include <utility>

namespace venkoip {

std::string_view EventLogText(std::string_view text) noexcept {
  return text.substr(0, kEventLogTextLimit);
}

EventLogSource::EventLogSource(EventLog& log, std::string name) : log_(log), name_(std::move(name)) {}

EventLogSource::~EventLogSource() {
  if (handle_ != 0) log_.CloseSource(handle_);
}

void EventLogSource::Write(const std::string& text) noexcept {
  try {
    std::lock_guard lock(mutex_);
    if (handle_ == 0) handle_ = log_.OpenSource(name_);
    if (handle_ == 0) return;
    if (text.size() <= kEventLogTextLimit) {
      log_.Report(handle_, kEventLogErrorType, 0, 0, text);
    } else {
      log_.Report(handle_, kEventLogErrorType, 0, 0, std::string(EventLogText(text)));
    }
  } catch (...) {
    // The event log is where failures go; when it fails itself there is nowhere left.
  }
}

}  // namespace venkoip
