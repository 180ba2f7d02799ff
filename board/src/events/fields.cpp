/*
 * Turns a stored event into the text fields the hooks receive, then into the webhook's JSON body.
 * FieldsOf first fills what events have in common, then what the event's kind gives a meaning to,
 * and last clears the site, address and state the catalogue does not list for that kind. An empty
 * string means "absent" from then on, and EventJson relies on it to decide which members to write.
 */
#include "events/fields.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "events/catalogue.h"

#include "view/text.h"

namespace venkoip::board {

EventFields FieldsOf(const Event& event) {
  EventFields fields{std::to_string(event.id),
                     std::string(EventName(event.kind)),
                     Utf8Text(event.site),
                     SiteKey(event.site),
                     Utf8Text(event.address),
                     Utf8Text(event.previous_address),
                     std::string(StateName(event.state)),
                     Rfc3339(event.time)};
  // The event's value, previous_value and detail are shared slots whose meaning depends on the
  // kind: minutes for an interval, times for a board gap, a number of sites for a forget.
  switch (event.kind) {
    case EventKind::kInterval:
      fields.interval = std::to_string(event.value);
      fields.previous_interval = std::to_string(event.previous_value);
      break;
    case EventKind::kBoard:
      fields.from = Rfc3339(event.previous_value);
      fields.to = Rfc3339(event.value);
      fields.reason = Utf8Text(event.detail);  // the cause: restart, clock or store
      break;
    case EventKind::kSummary:
    case EventKind::kConflict: fields.count = std::to_string(event.value); break;
    case EventKind::kSilence:
      fields.until = Rfc3339(event.value);
      fields.reason = Utf8Text(event.detail);
      break;
    case EventKind::kForget:
      fields.count = std::to_string(event.value);
      // A nonzero previous_value marks a forget by selection, with detail holding the selection's
      // text. With zero, detail is the forgotten site's raw identifier and replaces what
      // event.site gave.
      if (event.previous_value != 0) {
        fields.selection = Utf8Text(event.detail);
      } else {
        fields.site = Utf8Text(event.detail);
        fields.site_key = SiteKey(event.detail);
      }
      break;
    default: break;
  }
  if (event.kind == EventKind::kForget || event.kind == EventKind::kSilence ||
      event.kind == EventKind::kUnsilence) {
    fields.actor = Utf8Text(event.actor);
  }
  // A board-wide event has no site, address or state (a gap's "state" would only be the
  // default one): what its kind does not carry is left out, not sent empty or made up.
  const auto carries = [&](std::string_view name) {
    const auto names = CatalogueEntry(event.kind).variables;
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // Both forms of the site go together, since EventJson tests site_key alone before writing
  // either.
  if (!carries("VENKOIP_SITE_KEY")) fields.site.clear(), fields.site_key.clear();
  if (!carries("VENKOIP_ADDRESS")) fields.address.clear();
  if (!carries("VENKOIP_STATE")) fields.state.clear();
  return fields;
}

std::string EventJson(const EventFields& fields) {
  nlohmann::json body{{"id", std::stoll(fields.id)}, {"event", fields.event},
                      {"time", fields.time}};
  if (!fields.site_key.empty()) {
    body["site"] = fields.site;
    body["site_key"] = fields.site_key;
  }
  if (!fields.address.empty()) body["address"] = fields.address;
  if (!fields.state.empty()) body["state"] = fields.state;
  if (!fields.previous_address.empty()) body["previous_address"] = fields.previous_address;
  // The test is for empty text, not for zero: "0" is still sent, as the number 0. The conversion
  // back relies on FieldsOf having written these fields with std::to_string.
  if (!fields.interval.empty()) body["interval"] = std::stoll(fields.interval);
  if (!fields.previous_interval.empty()) {
    body["previous_interval"] = std::stoll(fields.previous_interval);
  }
  if (!fields.from.empty()) body["from"] = fields.from;
  if (!fields.to.empty()) body["to"] = fields.to;
  if (!fields.count.empty()) body["count"] = std::stoll(fields.count);
  for (auto [name, value] : {std::pair{"actor", &fields.actor}, std::pair{"until", &fields.until},
                             std::pair{"reason", &fields.reason},
                             std::pair{"selection", &fields.selection}}) {
    if (!value->empty()) body[name] = *value;
  }
  // By default dump throws on invalid UTF-8; replacing the bad bytes keeps this call from throwing
  // for that on the delivery thread.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace venkoip::board
