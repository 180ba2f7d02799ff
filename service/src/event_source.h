#pragma once
// One source of the event log, opened when its first entry is written and closed when the
// object is destroyed at the end of the program. Safe to use from several threads.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/event_log.h"

namespace venkoip {

// The longest insertion string the event log takes, in characters. A longer one would make
// the whole entry be refused and lost.
inline constexpr std::size_t kEventLogTextLimit = 31839;

// The text an entry carries: the given text, cut to kEventLogTextLimit.
std::string_view EventLogText(std::string_view text) noexcept;

class EventLogSource {
 public:
  EventLogSource(EventLog& log, std::string name);
  ~EventLogSource();
  EventLogSource(const EventLogSource&) = delete;
  EventLogSource& operator=(const EventLogSource&) = delete;

  // Writes one error entry, category 0, event ID 0, with text as its one insertion string
  // (cut to the event log's limit, EventLogText). A source that cannot be opened loses the
  // entry and is tried again with the next one.
  void Write(const std::string& text) noexcept;
  const std::string& Name() const { return name_; }

 private:
  EventLog& log_;
  std::string name_;
  std::mutex mutex_;
  EventSourceHandle handle_ = 0;
};

}  // namespace venkoip
