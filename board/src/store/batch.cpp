#include "store/store.h"

namespace venkoip::board {

void Batch::Add(const Report& report, const Change& change) {
  reports.push_back(report);
  Add(change);
}

void Batch::Add(const Change& change) {
  sites.push_back(change.site);
  events.insert(events.end(), change.events.begin(), change.events.end());
}

}  // namespace venkoip::board
