#pragma once
// Writing to the Windows event log (RegisterEventSourceA, ReportEventA, DeregisterEventSource).

#include <cstdint>
#include <string>

namespace venkoip {

using EventSourceHandle = std::uintptr_t;

inline constexpr std::uint16_t kEventLogErrorType = 0x0001;

class EventLog {
 public:
  virtual ~EventLog() = default;
  // Opens the source of the local machine's log; returns 0 when that fails.
  virtual EventSourceHandle OpenSource(const std::string& source) = 0;
  // Writes one entry with the text as its only insertion string, no binary data and no
  // user. Returns whether the entry was written.
  virtual bool Report(EventSourceHandle source, std::uint16_t type, std::uint16_t category,
                      std::uint32_t event_id, const std::string& text) = 0;
  virtual void CloseSource(EventSourceHandle source) = 0;
};

// The machine's event log (Windows only).
EventLog& SystemEventLog();

}  // namespace venkoip
