#include "store/store.h"

namespace venkoip::board {

void Batch::Add(const Report& report, const Change& change) {
  reports.push_back(report);
  bool moved = change.new_site;
  for (const Event& event : change.events) moved = moved || event.kind == EventKind::kAddress;
  sites.push_back(change.site);
  history_changed.resize(sites.size() - 1, true);
  history_changed.push_back(moved);
  events.insert(events.end(), change.events.begin(), change.events.end());
}

void Batch::Add(const Change& change) {
  // A deadline changes the state only.
  sites.push_back(change.site);
  history_changed.resize(sites.size() - 1, true);
  history_changed.push_back(false);
  events.insert(events.end(), change.events.begin(), change.events.end());
}

}  // namespace venkoip::board
