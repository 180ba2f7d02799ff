#include "events/fields.h"

#include <nlohmann/json.hpp>

#include "view/text.h"

namespace venkoip::board {

EventFields FieldsOf(const Event& event) {
  return EventFields{std::string(EventName(event.kind)),
                     Utf8Text(event.site),
                     SiteKey(event.site),
                     Utf8Text(event.address),
                     Utf8Text(event.previous_address),
                     std::string(StateName(event.state)),
                     Rfc3339(event.time)};
}

std::string EventJson(const EventFields& fields) {
  nlohmann::json body{{"event", fields.event},       {"site", fields.site},
                      {"site_key", fields.site_key}, {"address", fields.address},
                      {"state", fields.state},       {"time", fields.time}};
  if (!fields.previous_address.empty()) body["previous_address"] = fields.previous_address;
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace venkoip::board
