#include "dns/publisher.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include "dns/records.h"
#include "dns/site_label.h"

namespace venkoip::board {

namespace {

using Steady = std::chrono::steady_clock;
using Kind = UpdateOutcome::Kind;

// Whether a failed update may be the fault of one of its names, so that sending its halves
// apart finds the name and lets the others through. A signature the server finds wrong or
// out of time, no answer, or an answer not signed by the key is the same for every name.
// A refusal may be either: servers refuse a name the key may not update with REFUSED,
// NOTAUTH or (Knot, whose access rules name the key) BADKEY. Where every name of a batch is
// refused alone too, the refusal is taken as the zone's: see Round.
bool AboutAName(const UpdateOutcome& outcome) {
  if (outcome.kind == Kind::kInvalid) return true;
  if (outcome.kind != Kind::kRcode) return false;
  return outcome.rcode != "BADSIG" && outcome.rcode != "BADTIME";
}

std::string FailureName(const UpdateOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::kRcode: return outcome.rcode.empty() ? "UNKNOWN" : outcome.rcode;
    case Kind::kBadSignature: return "UNSIGNED";
    case Kind::kNoAnswer: return "TIMEOUT";
    case Kind::kNetwork: return "NETWORK";
    case Kind::kInvalid: return "INVALID";
    case Kind::kDone: break;
  }
  return "NOERROR";
}

TimeMs WallNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Candidate {
  TimeMs first_seen;
  std::string site;
  bool operator<(const Candidate& other) const {
    return first_seen != other.first_seen ? first_seen < other.first_seen : site < other.site;
  }
};

}  // namespace

std::string DnsSinkKey(const std::string& zone) { return "dns " + zone; }

// One name of a round: what it holds now, what it must hold, and the queued rows behind it.
struct DnsPublisher::Named {
  std::string label;
  std::vector<Candidate> candidates;       // sites that give the name, earliest first
  std::optional<std::string> holder;       // the site the name belongs to after this round
  std::optional<std::string> published;    // the records last published there
  std::optional<std::string> published_by;
  TimeMs published_first_seen = 0;
  DnsName desired;
  std::optional<std::string> records;      // what the name holds once this round is done
  bool send = false;
  bool done = false;
  std::vector<DnsQueued> rows;             // queued for sites that give the name
  std::vector<std::string> forgotten;      // queued sites no longer stored
};

DnsPublisher::DnsPublisher(DnsConfig config, TsigKey key, DnsTarget target, Store& store,
                           DnsPublisherOptions options)
    : config_(std::move(config)), tsig_(std::move(key)), target_(std::move(target)),
      key_(DnsSinkKey(config_.zone)), store_(store), options_(options) {
  status_.zone = config_.zone;
}

DnsPublisher::~DnsPublisher() { Stop(); }

void DnsPublisher::Start() {
  const std::size_t queued = store_.SetDnsSink(key_);
  if (queued != 0) {
    std::fprintf(stderr, "venkoip-board: dns: publishing %zu site%s in %s\n", queued,
                 queued == 1 ? "" : "s", config_.zone.c_str());
  }
  thread_ = std::thread([this] { Run(); });
}

void DnsPublisher::Wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
    idle_ = false;
  }
  cv_.notify_all();
}

void DnsPublisher::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool DnsPublisher::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return idle_ && !woken_; });
}

DnsStatus DnsPublisher::Status() const {
  DnsStatus status;
  {
    std::lock_guard lock(mutex_);
    status = status_;
  }
  try {
    status.pending = store_.DnsPendingCount(key_);
  } catch (const StoreError&) {
    // Shown as it was last read.
  }
  return status;
}

DnsSiteName DnsPublisher::Describe(const Site& site) const {
  std::string why;
  const std::optional<std::string> label = SiteLabel(site.id, &why);
  if (!label) return DnsSiteName{"", false, "not published: " + why};
  DnsSiteName name{*label + "." + config_.zone, false, ""};
  const DnsClaim* holder = nullptr;
  const std::vector<DnsClaim> claims = store_.DnsClaims(key_, {*label});
  for (const DnsClaim& claim : claims) {
    if (claim.records) holder = &claim;
  }
  if (holder != nullptr && holder->site == site.id) {
    name.published = true;
    if (site.conflict_since != 0) {
      name.note = "kept as it was before the conflict began";
    } else if (site.state == State::kDown && config_.remove_when_down) {
      name.note = "its address records are removed while the site is down";
    }
    for (const DnsClaim& claim : claims) {
      if (claim.site == site.id) continue;
      name.note += std::string(name.note.empty() ? "" : "; ") + "\"" + claim.site +
                   "\" gives the same name and is not published";
    }
  } else if (holder != nullptr && Candidate{holder->first_seen, holder->site} <
                                      Candidate{site.first_seen, site.id}) {
    name.note = "not published: the name belongs to \"" + holder->site + "\", which reported first";
  } else {
    name.note = "not published yet";
  }
  return name;
}

void DnsPublisher::Failed(const UpdateOutcome& outcome) {
  const std::string what = FailureName(outcome);
  const std::string text = what + ": " + outcome.detail;
  bool tell;
  {
    std::lock_guard lock(mutex_);
    ++status_.failures[what];
    // Told once per change of error, not once per try.
    tell = status_.last_error.rfind(what + ":", 0) != 0;
    status_.last_error = text;
    status_.last_error_at = WallNow();
  }
  if (tell) {
    std::fprintf(stderr, "venkoip-board: dns: an update to %s was not taken (%s); it is tried "
                         "again\n", config_.zone.c_str(), text.c_str());
  }
}

std::optional<UpdateOutcome> DnsPublisher::Send(std::vector<Named>& named,
                                                std::vector<std::size_t> todo,
                                                std::vector<std::size_t>& refused,
                                                std::optional<UpdateOutcome>& refusal) {
  if (todo.empty()) return std::nullopt;
  std::vector<DnsName> names;
  names.reserve(todo.size());
  for (std::size_t i : todo) names.push_back(named[i].desired);
  const UpdateOutcome outcome = SendUpdate(target_, tsig_, names, options_.limit);
  if (outcome.done()) {
    bool recovered;
    {
      std::lock_guard lock(mutex_);
      ++status_.updates;
      status_.names += todo.size();
      recovered = !status_.last_error.empty();
      status_.last_error.clear();
    }
    if (recovered) {
      std::fprintf(stderr, "venkoip-board: dns: updates to %s are taken again\n",
                   config_.zone.c_str());
    }
    for (std::size_t i : todo) named[i].done = true;
    return std::nullopt;
  }
  Failed(outcome);
  if (!AboutAName(outcome)) return outcome;
  if (todo.size() == 1) {
    refused.push_back(todo[0]);
    refusal = outcome;
    return std::nullopt;
  }
  const std::vector<std::size_t> first(todo.begin(), todo.begin() + todo.size() / 2);
  const std::vector<std::size_t> second(todo.begin() + todo.size() / 2, todo.end());
  if (std::optional<UpdateOutcome> failure = Send(named, first, refused, refusal)) return failure;
  return Send(named, second, refused, refusal);
}

DnsPublisher::RoundResult DnsPublisher::Round() {
  const Steady::time_point now = Steady::now();
  std::erase_if(refused_, [&](const auto& entry) {
    return entry.second.at + options_.max_retry * 2 < now;  // long past its retry: forgotten
  });
  const std::vector<DnsQueued> queue = store_.DnsPending(key_, config_.batch + refused_.size());
  DnsWrite write;
  std::map<std::string, std::size_t> index;  // label -> named
  std::vector<Named> named;
  std::vector<std::string> ids;
  for (const DnsQueued& row : queue) {
    const std::optional<std::string> label = SiteLabel(row.site);
    if (!label) {
      write.taken.push_back(row);  // no name to publish, ever
      continue;
    }
    if (auto retry = refused_.find(*label); retry != refused_.end() && retry->second.at > now) {
      continue;  // leased, and read again until its retry comes
    }
    auto [it, fresh] = index.try_emplace(*label, named.size());
    if (fresh) {
      named.emplace_back();
      named.back().label = *label;
    }
    named[it->second].rows.push_back(row);
    ids.push_back(row.site);
  }
  if (named.empty()) {
    if (write.taken.empty()) return RoundResult::kIdle;
    store_.DnsRecord(key_, write);
    return RoundResult::kWorked;
  }

  std::unordered_map<std::string, Site> sites;
  for (Site& site : store_.LoadSites(ids)) sites.emplace(site.id, std::move(site));
  std::vector<std::string> labels;
  for (const Named& name : named) labels.push_back(name.label);
  std::set<std::string> queued(ids.begin(), ids.end());
  std::vector<std::string> unread;  // claims of sites not queued: read to see they remain
  for (const DnsClaim& claim : store_.DnsClaims(key_, labels)) {
    auto it = index.find(claim.label);
    if (it == index.end()) continue;
    Named& name = named[it->second];
    if (claim.records) {
      name.published = claim.records;
      name.published_by = claim.site;
      name.published_first_seen = claim.first_seen;
    }
    if (queued.count(claim.site) != 0) continue;  // judged below from the site as stored
    name.candidates.push_back(Candidate{claim.first_seen, claim.site});
    unread.push_back(claim.site);
  }
  if (!unread.empty()) {
    for (Site& site : store_.LoadSites(unread)) sites.emplace(site.id, std::move(site));
  }
  std::vector<std::size_t> todo;
  for (std::size_t i = 0; i < named.size(); ++i) {
    Named& name = named[i];
    for (const DnsQueued& row : name.rows) {
      auto site = sites.find(row.site);
      if (site == sites.end()) {
        name.forgotten.push_back(row.site);
      } else {
        name.candidates.push_back(Candidate{site->second.first_seen, row.site});
      }
    }
    // A claim whose site is gone without being queued yet is passed over: its own row
    // releases it.
    std::erase_if(name.candidates, [&](const Candidate& c) { return sites.count(c.site) == 0; });
    std::sort(name.candidates.begin(), name.candidates.end());
    name.desired.label = name.label;
    if (!name.candidates.empty()) {
      const Site& holder = sites.at(name.candidates.front().site);
      name.holder = holder.id;
      if (holder.conflict_since != 0) {
        // Two machines report under one identifier: the name keeps what it had.
        name.records = name.published_by == holder.id ? name.published : std::nullopt;
        continue;
      }
      name.desired = DesiredRecords(holder, name.label, config_);
    }
    name.records = RecordsText(name.desired, config_.ttl);
    const bool empty = name.desired.a.empty() && name.desired.aaaa.empty() && !name.desired.txt;
    // Nothing is sent where the name already holds what it must, nor to remove records of a
    // name the board never published.
    name.send = name.published ? *name.published != *name.records : !empty;
    if (!name.send && !name.published && empty) name.records.reset();
    if (name.send) todo.push_back(i);
  }

  std::optional<UpdateOutcome> failure;
  for (std::size_t from = 0; from < todo.size() && !failure; from += config_.batch) {
    const std::size_t to = std::min(todo.size(), from + config_.batch);
    std::vector<std::size_t> refused;
    std::optional<UpdateOutcome> refusal;
    failure = Send(named, std::vector<std::size_t>(todo.begin() + from, todo.begin() + to),
                   refused, refusal);
    if (failure || refused.empty()) continue;
    if (refused.size() == to - from) {
      failure = refusal;  // every name refused alone as well: the zone refuses them all
      continue;
    }
    // These names alone are refused: each waits for a back-off of its own.
    for (std::size_t i : refused) {
      auto [it, fresh] = refused_.try_emplace(named[i].label, Retry{{}, options_.first_retry});
      if (!fresh) it->second.backoff = std::min(it->second.backoff * 2, options_.max_retry);
      it->second.at = Steady::now() + it->second.backoff;
    }
  }

  for (Named& name : named) {
    if (name.send && !name.done) continue;  // stays queued, leased to this board
    for (const Candidate& candidate : name.candidates) {
      const bool holds = name.holder && candidate.site == *name.holder;
      // Only what changes is written: the holder, the queued sites, and a previous holder.
      if (!holds && queued.count(candidate.site) == 0 && name.published_by != candidate.site) {
        continue;
      }
      write.claims.push_back(DnsClaim{name.label, candidate.site, candidate.first_seen,
                                      holds ? name.records : std::nullopt});
    }
    // A previous holder that is no candidate now (gone, not yet released) no longer holds it.
    if (name.published_by && name.published_by != name.holder &&
        std::none_of(name.candidates.begin(), name.candidates.end(),
                     [&](const Candidate& c) { return c.site == *name.published_by; })) {
      write.claims.push_back(DnsClaim{name.label, *name.published_by, name.published_first_seen,
                                      std::nullopt});
    }
    for (std::string& site : name.forgotten) write.released.push_back(std::move(site));
    for (const DnsQueued& row : name.rows) write.taken.push_back(row);
    if (auto retry = refused_.find(name.label); retry != refused_.end()) refused_.erase(retry);
  }
  if (!write.claims.empty() || !write.released.empty() || !write.taken.empty()) {
    store_.DnsRecord(key_, write);
  }
  return failure ? RoundResult::kFailed : RoundResult::kWorked;
}

bool DnsPublisher::Pause(std::chrono::milliseconds span) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, span, [&] { return stopping_; });
  return !stopping_;
}

void DnsPublisher::Run() {
  std::optional<Steady::time_point> complained;
  std::uint64_t untold = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      woken_ = false;
    }
    RoundResult result = RoundResult::kIdle;
    std::optional<std::chrono::milliseconds> again;
    try {
      result = Round();
    } catch (const StoreError& error) {
      // The store's failures are told at most every 10 s, with how many went untold.
      const Steady::time_point now = Steady::now();
      if (!complained || now - *complained >= std::chrono::seconds(10)) {
        std::fprintf(stderr, "venkoip-board: dns: reading the queue: %s (%llu more untold)\n",
                     error.what(), static_cast<unsigned long long>(untold));
        complained = now;
        untold = 0;
      } else {
        ++untold;
      }
      again = options_.first_retry;
    }
    if (result == RoundResult::kFailed) {
      backoff_ = backoff_.count() == 0 ? options_.first_retry
                                       : std::min(backoff_ * 2, options_.max_retry);
      again = backoff_;
    } else if (!again) {
      backoff_ = std::chrono::milliseconds(0);
    }
    if (again) {
      if (!Pause(*again)) return;
      continue;
    }
    if (result == RoundResult::kWorked) continue;  // more may be queued
    // Nothing to send: wait to be woken, for another board's sites, or for a refused name.
    std::chrono::milliseconds wait = options_.poll.count() > 0 ? options_.poll
                                                               : std::chrono::hours(24);
    if (!refused_.empty()) {
      Steady::time_point first = Steady::time_point::max();
      for (const auto& entry : refused_) first = std::min(first, entry.second.at);
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(first - Steady::now());
      wait = std::min({wait, std::max(until, std::chrono::milliseconds(1)), options_.renew});
    }
    std::unique_lock lock(mutex_);
    idle_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, wait, [&] { return stopping_ || woken_; });
    idle_ = false;
  }
}

}  // namespace venkoip::board
