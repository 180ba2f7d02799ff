#pragma once
// The fields every hook receives for an event, as text: the command's environment and the
// webhook's JSON carry the same ones.

#include <string>

#include "sites/site.h"

namespace venkoip::board {

struct EventFields {
  std::string event;     // "late", "down", "up", "address"
  std::string site;      // the identifier as UTF-8, U+FFFD for invalid bytes
  std::string site_key;  // the identifier's lossless, percent-encoded form
  std::string address;
  std::string previous_address;  // "address" events only, else empty
  std::string state;     // "up", "late", "down"
  std::string time;      // RFC 3339, UTC
};

EventFields FieldsOf(const Event& event);

// The webhook's body: a JSON object with the fields above (previous_address only when set).
std::string EventJson(const EventFields& fields);

}  // namespace venkoip::board
