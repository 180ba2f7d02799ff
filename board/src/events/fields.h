#pragma once
// The fields every hook receives for an event, as text: the command's environment and the
// webhook's JSON carry the same ones.

#include <string>

#include "sites/site.h"

namespace venkoip::board {

struct EventFields {
  std::string id;        // the store's id, in decimal: the same at every delivery of the event
  std::string event;     // "late", "down", "up", "address", "interval", "board", "summary",
                         // "conflict", "conflict_end",
                         // "forget", "silence", "unsilence"
  std::string site;      // the identifier as UTF-8, U+FFFD for invalid bytes
  std::string site_key;  // the identifier's lossless, percent-encoded form
  std::string address;
  std::string previous_address;  // "address": the address before; "conflict": the other
                                 // address seen most recently; else empty
  std::string state;     // "up", "late", "down"
  std::string time;      // RFC 3339, UTC
  // Set for their kinds only, else empty: "interval": the new and the previous interval in
  // minutes; "board": the span the board was not listening (RFC 3339); "summary": how many
  // sites turned late at once; "conflict": how many addresses report at once.
  std::string interval{};
  std::string previous_interval{};
  std::string from{};
  std::string to{};
  std::string count{};
  // The operator's actions ("forget", "silence", "unsilence"): who acted; "silence": until
  // when (RFC 3339) and why; "forget": how many sites went (count) and, for a selection, what
  // chose them ("silent_days=N pattern=GLOB"); a forget of one site names it in site and
  // site_key.
  std::string actor{};
  std::string until{};
  std::string reason{};
  std::string selection{};
};

// The fields of an event; those its kind does not carry (events/catalogue.h) are empty.
EventFields FieldsOf(const Event& event);

// The webhook's body: a JSON object with the fields above (id as a number; every field but
// id, event and time only when set, so a board-wide event has no site, address or state).
std::string EventJson(const EventFields& fields);

}  // namespace venkoip::board
