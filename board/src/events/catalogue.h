#pragma once
// Every event the board hands to its hooks and every variable a hook command receives, in
// one place: --help prints this list, and the tests hold the command's environment, the man
// page and the README to it, so none of them can name an event or a variable the others
// lack.

#include <span>
#include <string_view>

#include "sites/site.h"

namespace venkoip::board {

struct EventEntry {
  EventKind kind;
  std::string_view what;                       // when it happens, in a line or two
  std::span<const std::string_view> variables;  // besides VENKOIP_EVENT_ID, _EVENT and _TIME
};

struct VariableEntry {
  std::string_view name;
  std::string_view what;
};

// In the order --help shows them: a site's states, its other changes, the board's own
// events, then the operator's actions.
std::span<const EventEntry> EventCatalogue();
std::span<const VariableEntry> VariableCatalogue();

// The entry of a kind (every kind has one).
const EventEntry& CatalogueEntry(EventKind kind);

}  // namespace venkoip::board
