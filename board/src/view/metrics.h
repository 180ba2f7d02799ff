#pragma once
// GET /metrics in the Prometheus text format (version 0.0.4):
//   venkoip_board_sites{state="up"|"late"|"down"}          gauge, every state always present
//   venkoip_board_reports_total                             counter, accepted and stored
//   venkoip_board_reports_rejected_total{reason="..."}      counter
//   venkoip_board_events_delivered_total{sink="..."}        counter
//   venkoip_board_events_failed_total{sink="..."}           counter, attempts refused
//   venkoip_board_events_pending{sink="..."}                gauge, in the outbox
//   venkoip_board_store_commit_seconds                      histogram
//   venkoip_board_store_conflicts_total                     counter, commits overtaken
//   venkoip_board_judging                                   gauge, 1 while judging deadlines
// and where the board publishes in DNS:
//   venkoip_board_dns_updates_total{zone="..."}             counter, update messages taken
//   venkoip_board_dns_names_total{zone="..."}               counter, names they set
//   venkoip_board_dns_failures_total{rcode="..."}           counter, messages not taken
//   venkoip_board_dns_pending                               gauge, sites queued
//   venkoip_board_dns_unpublishable_sites                   gauge, identifiers that are no label

#include <string>

#include "view/snapshot.h"

namespace venkoip::board {

std::string MetricsText(const Snapshot& snapshot, const Counters& counters);

}  // namespace venkoip::board
