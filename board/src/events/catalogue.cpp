/*
 * Keeps the events and the hook variables in two constant tables and hands them out as views. The
 * short name lists come first because the event entries only point at them, and kinds that carry
 * the same variables share a list. Everything is constexpr with static storage, so the spans,
 * names and references given out stay valid for the whole run and can be read from several threads
 * without a lock.
 */
#include "events/catalogue.h"

#include <array>
#include <cstdlib>

namespace venkoip::board {

namespace {

using Names = std::string_view;
constexpr Names kSiteState[] = {"VENKOIP_SITE_KEY", "VENKOIP_ADDRESS", "VENKOIP_STATE"};
constexpr Names kAddress[] = {"VENKOIP_SITE_KEY", "VENKOIP_ADDRESS", "VENKOIP_STATE",
                              "VENKOIP_PREVIOUS_ADDRESS"};
constexpr Names kInterval[] = {"VENKOIP_SITE_KEY", "VENKOIP_ADDRESS", "VENKOIP_STATE",
                               "VENKOIP_INTERVAL", "VENKOIP_PREVIOUS_INTERVAL"};
// This list and kAddress are the ones with VENKOIP_PREVIOUS_ADDRESS, matching the two kinds for
// which CommandEnvironment sets it even when it is empty.
constexpr Names kConflict[] = {"VENKOIP_SITE_KEY", "VENKOIP_ADDRESS", "VENKOIP_STATE",
                               "VENKOIP_PREVIOUS_ADDRESS", "VENKOIP_COUNT"};
constexpr Names kBoard[] = {"VENKOIP_FROM", "VENKOIP_TO", "VENKOIP_REASON"};
constexpr Names kSummary[] = {"VENKOIP_STATE", "VENKOIP_COUNT"};
// A list names what an event may carry: CommandEnvironment leaves out a variable whose field is
// empty, so a hook should not count on finding both the site key and the selection.
constexpr Names kForget[] = {"VENKOIP_ACTOR", "VENKOIP_COUNT", "VENKOIP_SITE_KEY",
                             "VENKOIP_SELECTION"};
constexpr Names kSilence[] = {"VENKOIP_SITE_KEY", "VENKOIP_ADDRESS", "VENKOIP_STATE",
                              "VENKOIP_ACTOR", "VENKOIP_UNTIL", "VENKOIP_REASON"};
constexpr Names kUnsilence[] = {"VENKOIP_SITE_KEY", "VENKOIP_ADDRESS", "VENKOIP_STATE",
                                "VENKOIP_ACTOR"};

// The array's size follows from its entries. A new EventKind needs an entry here, or
// CatalogueEntry aborts when asked for it.
constexpr std::array kEvents{
    EventEntry{EventKind::kLate, "a report is overdue by the grace", kSiteState},
    EventEntry{EventKind::kDown, "one more interval without a report", kSiteState},
    EventEntry{EventKind::kUp, "a late or down site reports again", kSiteState},
    EventEntry{EventKind::kAddress, "the site reports from another address (at most once per "
                                    "interval)", kAddress},
    EventEntry{EventKind::kInterval, "the site announces another interval", kInterval},
    EventEntry{EventKind::kConflict, "several addresses report as one site at once", kConflict},
    EventEntry{EventKind::kConflictEnd, "one address reports as the site again", kSiteState},
    EventEntry{EventKind::kBoard, "a span the board was not listening (restart, clock, store)",
               kBoard},
    EventEntry{EventKind::kSummary, "many sites turned late or down at once", kSummary},
    EventEntry{EventKind::kForget, "an operator forgot a site (SITE_KEY) or a selection",
               kForget},
    EventEntry{EventKind::kSilence, "an operator silenced a site", kSilence},
    EventEntry{EventKind::kUnsilence, "an operator ended a site's silence", kUnsilence},
};

// CommandSink drops inherited variables by these names. One that CommandEnvironment sets but this
// table lacks could reach the command twice, the board's inherited value beside the event's own.
constexpr std::array kVariables{
    VariableEntry{"VENKOIP_EVENT_ID", "the event's id, the same at every delivery"},
    VariableEntry{"VENKOIP_EVENT", "the event's name"},
    VariableEntry{"VENKOIP_TIME", "when it happened (RFC 3339, UTC)"},
    VariableEntry{"VENKOIP_SITE_KEY", "the site's key"},
    VariableEntry{"VENKOIP_ADDRESS", "the site's address"},
    VariableEntry{"VENKOIP_STATE", "the state after the event: up, late or down"},
    VariableEntry{"VENKOIP_PREVIOUS_ADDRESS", "the address before (conflict: the other one)"},
    VariableEntry{"VENKOIP_INTERVAL", "the new interval in minutes"},
    VariableEntry{"VENKOIP_PREVIOUS_INTERVAL", "the interval before"},
    VariableEntry{"VENKOIP_FROM", "the start of the span the board was not listening"},
    VariableEntry{"VENKOIP_TO", "its end"},
    VariableEntry{"VENKOIP_COUNT", "how many sites (or addresses)"},
    VariableEntry{"VENKOIP_ACTOR", "who acted: a user, a token or \"local\""},
    VariableEntry{"VENKOIP_UNTIL", "the end of a silence (RFC 3339, UTC)"},
    VariableEntry{"VENKOIP_REASON", "a silence's reason, or a gap's cause"},
    VariableEntry{"VENKOIP_SELECTION", "what chose a forget's sites (silent_days=N pattern=GLOB)"},
};

}  // namespace

std::span<const EventEntry> EventCatalogue() { return kEvents; }
std::span<const VariableEntry> VariableCatalogue() { return kVariables; }

// A plain walk is enough for a dozen entries, and it leaves their order free for display,
// independent of the enum's values.
const EventEntry& CatalogueEntry(EventKind kind) {
  for (const EventEntry& entry : kEvents) {
    if (entry.kind == kind) return entry;
  }
  std::abort();  // every kind is listed: the catalogue's test walks them all
}

}  // namespace venkoip::board
