/*
 * Writes entries to the Windows event log: the handle from OpenSource goes to Report and is given
 * back through CloseSource. One shared object, made at first use, serves the process.
 */
#include "platform/event_log.h"

#include <windows.h>

namespace venkoip {

namespace {

class Win32EventLog : public EventLog {
 public:
  EventSourceHandle OpenSource(const std::string& source) override {
    return reinterpret_cast<EventSourceHandle>(RegisterEventSourceA(nullptr, source.c_str()));
  }

  bool Report(EventSourceHandle source, std::uint16_t type, std::uint16_t category,
              std::uint32_t event_id, const std::string& text) override {
    // The text is the entry's single insertion string, sent without user SID or raw data.
    const char* strings[] = {text.c_str()};
    return ReportEventA(reinterpret_cast<HANDLE>(source), type, category, event_id, nullptr, 1, 0,
                        strings, nullptr) != FALSE;
  }

  void CloseSource(EventSourceHandle source) override {
    DeregisterEventSource(reinterpret_cast<HANDLE>(source));
  }
};

}  // namespace

EventLog& SystemEventLog() {
  static Win32EventLog log;
  return log;
}

}  // namespace venkoip
