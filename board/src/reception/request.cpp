/*
 * Runs one request head through a chain of checks in which the first failure decides the reason,
 * and returns the result for the report loop to act on.
 */
#include "reception/request.h"

#include "reception/head.h"

namespace venkoip::board {

Verdict judge_request(std::string_view bytes, const IpAddress& peer,
                      const std::vector<Cidr>& trusted_proxies) {
  Verdict verdict;
  auto refuse = [&](Reason reason) {
    verdict.refused = reason;
    return verdict;
  };
  auto head = parse_head(bytes);
  if (!head) return refuse(Reason::bad_request);
  if (head->method != "GET") return refuse(Reason::bad_method);
  // The loop removes only the head from its buffer, so a body would be taken for the next request.
  if (announces_body(*head)) return refuse(Reason::bad_request);
  // An exact match: "/healthz?x=1" goes on to the query parser and is refused as bad_path.
  if (head->target == kHealthPath) {
    verdict.health = true;
    return verdict;
  }

  auto query = parse_report_target(head->target);
  if (auto* reason = std::get_if<Reason>(&query)) return refuse(*reason);

  auto sender = sender_address(peer, field_values(*head, "X-Forwarded-For"), trusted_proxies);
  if (auto* reason = std::get_if<Reason>(&sender)) return refuse(*reason);

  verdict.report = std::move(std::get<ReportQuery>(query));
  verdict.sender = std::get<IpAddress>(sender);
  // Only an accepted report gets here; the earlier returns leave the default, true.
  verdict.closes_after = closes_after(*head);
  return verdict;
}

}  // namespace venkoip::board
