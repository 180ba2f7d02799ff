#pragma once
// The board's record of one site, the report that updates it, and the events its changes
// give. Plain values: no clock, no I/O, copied freely between threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace venkoip::board {

// Wall-clock time in milliseconds since 1970-01-01T00:00:00Z. Sites' times are wall-clock
// because they are stored, survive restarts and are shown to people; only waiting is
// measured on a monotonic clock (see schedule/clock.h).
using TimeMs = std::int64_t;

// One accepted report, as reception hands it over.
struct Report {
  std::string site;              // the identifier's bytes, percent-decoded, 1..256 of them
  std::string address;           // the peer (or trusted proxy's client) address as text
  std::uint32_t interval_min;    // 1..2147483647 minutes
  TimeMs time;                   // when the board received it
};

enum class State { kUp, kLate, kDown };

// "up", "late", "down": the words used in JSON, metrics, events and the store.
std::string_view StateName(State state);
// The inverse; false for any other text.
bool ParseState(std::string_view text, State& state);

struct AddressSeen {
  std::string address;
  TimeMs first_seen;
  TimeMs last_seen;
};

struct Site {
  std::string id;                 // the identifier's bytes, as reported
  TimeMs first_seen = 0;
  TimeMs last_report = 0;
  std::string address;            // of the last report
  std::uint32_t interval_min = 0; // announced by the last report
  std::uint64_t reports = 0;
  // Each distinct address once, in the order first seen. Bounded: see kMaxAddresses.
  std::vector<AddressSeen> addresses;
  // The state last given by the rules (and announced by an event). Kept with the site so
  // that a restart neither repeats nor loses a transition.
  State state = State::kUp;
  // No transition before this instant (0: none). Set when the board was not listening while
  // the site's next report was due: the site is judged again from the board's return, one
  // whole interval and the grace later, not blamed for the board's absence.
  TimeMs hold_until = 0;
  // The address the last "address" event announced (the first address until one did), and
  // when: address events are coalesced to at most one per interval.
  std::string announced_address;
  TimeMs address_event_at = 0;
  // Likewise the interval the last "interval" event announced (0: the site's own until one
  // did), and when.
  std::uint32_t announced_interval = 0;
  TimeMs interval_event_at = 0;
  // Since when two or more senders report under this identifier (0: none): see
  // ApplyReport in rules.h.
  TimeMs conflict_since = 0;
  // An operator silenced the site until this instant (0: not silenced), for this reason: its
  // state still changes and its events are recorded, but none is delivered before then. A
  // silence that has passed is simply over; nothing needs to clear it.
  TimeMs silenced_until = 0;
  std::string silence_reason;
  // The store's version of this record, changed by every write of it (0 where the store
  // keeps none, one board owning it): where boards share a store, a change is written only
  // over the version it was judged from.
  std::int64_t version = 0;
};

// At most this many addresses are kept per site; beyond it the one seen least recently
// makes room. Reports are unauthenticated, so a spoofer must not grow one site without end.
inline constexpr std::size_t kMaxAddresses = 64;

enum class EventKind {
  kLate, kDown, kUp, kAddress, kInterval, kBoard, kSummary, kConflict, kConflictEnd,
  // An operator's actions: each is an event itself, with who did it.
  kForget, kSilence, kUnsilence
};

// "late", "down", "up", "address", "interval", "board", "summary", "conflict",
// "conflict_end", "forget", "silence", "unsilence".
std::string_view EventName(EventKind kind);
bool ParseEventKind(std::string_view text, EventKind& kind);

// What happened to a site, or to the board itself (kBoard, kSummary, kForget: no site; a
// forgotten site's own events go with it, so its forget is on the board's stream).
struct Event {
  EventKind kind;
  std::string site;               // the identifier's bytes; empty for kBoard and kSummary
  std::string address;            // the site's address when it happened (the new one for kAddress)
  std::string previous_address;   // kAddress: the address it changed from; kConflict: the
                                  // other address seen most recently
  State state;                    // the site's state after the event
  TimeMs time;                    // when it happened: the deadline passed, the report's time,
                                  // the end of the board's gap
  // kInterval: the new and the previous interval in minutes. kBoard: the end and the start
  // of the time the board was not listening. kSummary: how many sites turned late at once.
  // kConflict: how many addresses report at once. kSilence: until when. kForget: how many
  // sites went, and previous_value 1 when they were chosen by a selection (detail), 0 when
  // one site was named (detail holds its identifier).
  std::int64_t value = 0;
  std::int64_t previous_value = 0;
  // False for an event recorded but not handed to the hooks (a late folded into a summary).
  bool deliver = true;
  // An action's caller (kForget, kSilence, kUnsilence) and its text: the reason of a silence,
  // the identifier or the selection of a forget. Empty for the rules' own events.
  std::string actor{};
  std::string detail{};
  // The store's id, stable across restarts, given at the commit; 0 before it.
  std::int64_t id = 0;
  // Set false by the commit for a board's gap that another board sharing the store recorded
  // first (boards started together): the gap is one event, whichever board records it.
  bool recorded = true;
};

// State events (late, down, up, conflict, conflict_end and the board's own) go to the hooks
// before address and interval events.
bool IsStateEvent(EventKind kind);

}  // namespace venkoip::board
