// The event log of the Linux reporter: standard error, one line per line of the text, each
// with the syslog priority that systemd's journal reads from a service's output ("<3>" for
// an error). The source names that Windows keeps apart are the journal's unit name here.

#include "platform/event_log.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace venkoip {

namespace {

constexpr std::uint16_t kEventLogWarningType = 0x0002;

class JournalEventLog final : public EventLog {
 public:
  EventSourceHandle OpenSource(const std::string&) override { return 1; }

  bool Report(EventSourceHandle, std::uint16_t type, std::uint16_t, std::uint32_t,
              const std::string& text) override {
    const std::string_view priority = type == kEventLogErrorType     ? "<3>"
                                      : type == kEventLogWarningType ? "<4>"
                                                                     : "<6>";
    // A text of several lines (a socket error's number and its text) stays one entry per
    // line, each with the priority; CRs of Windows line ends are dropped.
    std::string out;
    std::string_view rest = text;
    do {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      out.append(priority).append(line).push_back('\n');
    } while (!rest.empty());
    // One write for the whole entry, so that lines of two threads never interleave.
    std::string_view left = out;
    while (!left.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, left.data(), left.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      left.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  void CloseSource(EventSourceHandle) override {}
};

}  // namespace

EventLog& SystemEventLog() {
  static JournalEventLog log;
  return log;
}

}  // namespace venkoip
