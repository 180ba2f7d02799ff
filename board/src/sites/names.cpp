// The words for states and events, shared by every format and by the store.
#include "sites/site.h"

namespace venkoip::board {

// The switch has no default, so a compiler can warn when a new state lacks a word; the return
// after it serves only values outside the enumeration.
std::string_view StateName(State state) {
  switch (state) {
    case State::kUp: return "up";
    case State::kLate: return "late";
    case State::kDown: return "down";
  }
  return "up";
}

// Compares against StateName's own words, so reading and writing cannot drift apart. The match is
// exact, case included, and `state` is left untouched when nothing matches.
bool ParseState(std::string_view text, State& state) {
  for (State s : {State::kUp, State::kLate, State::kDown}) {
    if (text == StateName(s)) {
      state = s;
      return true;
    }
  }
  return false;
}

std::string_view EventName(EventKind kind) {
  switch (kind) {
    case EventKind::kLate: return "late";
    case EventKind::kDown: return "down";
    case EventKind::kUp: return "up";
    case EventKind::kAddress: return "address";
    case EventKind::kInterval: return "interval";
    case EventKind::kBoard: return "board";
    case EventKind::kSummary: return "summary";
    case EventKind::kConflict: return "conflict";
    case EventKind::kConflictEnd: return "conflict_end";
    case EventKind::kForget: return "forget";
    case EventKind::kSilence: return "silence";
    case EventKind::kUnsilence: return "unsilence";
  }
  return "up";
}

// Works as ParseState does, over a list kept by hand: a kind added to EventName but not here would
// be written and then not read back. On false, `kind` keeps its earlier value.
bool ParseEventKind(std::string_view text, EventKind& kind) {
  for (EventKind k : {EventKind::kLate, EventKind::kDown, EventKind::kUp, EventKind::kAddress,
                      EventKind::kInterval, EventKind::kBoard, EventKind::kSummary,
                      EventKind::kConflict, EventKind::kConflictEnd, EventKind::kForget,
                      EventKind::kSilence, EventKind::kUnsilence}) {
    if (text == EventName(k)) {
      kind = k;
      return true;
    }
  }
  return false;
}

bool IsStateEvent(EventKind kind) {
  return kind != EventKind::kAddress && kind != EventKind::kInterval;
}

}  // namespace venkoip::board
