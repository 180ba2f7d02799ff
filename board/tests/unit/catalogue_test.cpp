// The catalogue of events and hook variables is the one list --help prints and the man page
// and the README are held to: here it is held to what the command hook really sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "events/catalogue.h"
#include "events/command_sink.h"

namespace venkoip::board {
namespace {

constexpr TimeMs kTime = 1'765'432'100'000;

// An event of the kind with every field an event of it can have set.
Event Full(EventKind kind, bool selection) {
  Event event{kind, "s", "192.0.2.1", "192.0.2.2", State::kLate, kTime};
  event.id = 1;
  event.value = kTime + 60'000;
  event.previous_value = kind == EventKind::kForget ? (selection ? 1 : 0) : kTime - 60'000;
  event.actor = "alice";
  event.detail = selection ? "pattern=junk-*" : "s";
  return event;
}

std::set<std::string> Names(const std::vector<std::string>& entries) {
  std::set<std::string> names;
  for (const std::string& entry : entries) names.insert(entry.substr(0, entry.find('=')));
  return names;
}

TEST(EventCatalogue, ListsEveryKindOnceAndExactlyTheVariablesItsCommandGets) {
  std::set<std::string> listed;
  for (const VariableEntry& variable : VariableCatalogue()) listed.insert(std::string(variable.name));
  std::set<std::string> used;
  std::set<std::string> events;
  for (int k = 0; k <= static_cast<int>(EventKind::kUnsilence); ++k) {
    const EventKind kind = static_cast<EventKind>(k);
    const std::string name(EventName(kind));
    SCOPED_TRACE(name);
    const EventEntry& entry = CatalogueEntry(kind);
    EXPECT_EQ(entry.kind, kind);
    events.insert(name);
    std::set<std::string> expected{"VENKOIP_EVENT_ID", "VENKOIP_EVENT", "VENKOIP_TIME"};
    for (std::string_view variable : entry.variables) {
      expected.insert(std::string(variable));
      EXPECT_TRUE(listed.contains(std::string(variable))) << variable << " is not described";
    }
    // A forget names one site or a selection, never both: together its two forms set the
    // catalogue's variables.
    std::set<std::string> got = Names(CommandEnvironment(Full(kind, false)));
    if (kind == EventKind::kForget) got.merge(Names(CommandEnvironment(Full(kind, true))));
    EXPECT_EQ(got, expected);
    used.insert(got.begin(), got.end());
  }
  EXPECT_EQ(events.size(), EventCatalogue().size()) << "a kind listed twice";
  EXPECT_EQ(used, listed) << "a described variable that no event sets";
}

TEST(EventCatalogue, ABoardWideEventCarriesNoSiteAddressOrState) {
  struct Case {
    const char* name;
    Event event;
    const char* absent;
  };
  Event gap{EventKind::kBoard, "", "", "", State::kUp, kTime};
  Event summary{EventKind::kSummary, "", "", "", State::kLate, kTime};
  summary.value = 12;
  Event forget{EventKind::kForget, "", "", "", State::kUp, kTime};
  forget.previous_value = 1;
  forget.detail = "silent_days=7";
  const Case cases[] = {{"board", gap, "VENKOIP_STATE"},
                        {"board", gap, "VENKOIP_SITE_KEY"},
                        {"summary", summary, "VENKOIP_ADDRESS"},
                        {"forget of a selection", forget, "VENKOIP_STATE"},
                        {"forget of a selection", forget, "VENKOIP_SITE_KEY"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.absent);
    EXPECT_FALSE(Names(CommandEnvironment(c.event)).contains(c.absent));
  }
}

}  // namespace
}  // namespace venkoip::board
