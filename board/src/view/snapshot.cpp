/*
 * Captures the registry's published table and rules together with a given time, and flattens a
 * site into a row whose texts, capped interval and next due time are already worked out for the
 * views.
 */
#include "view/snapshot.h"

#include "view/text.h"

namespace venkoip::board {

Snapshot TakeSnapshot(const Registry& registry, TimeMs now) {
  return Snapshot(now, registry.rules(), registry.Table());
}

SiteRow RowOf(const Site& site, const Rules& rules) {
  return SiteRow{Utf8Text(site.id),
                 SiteKey(site.id),
                 site.state,
                 site.address,
                 site.interval_min,
                 JudgedIntervalMin(rules, site.interval_min),
                 site.last_report,
                 NextExpected(site, rules),
                 site.reports};
}

}  // namespace venkoip::board
