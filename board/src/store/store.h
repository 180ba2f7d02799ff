#pragma once
// Where the board keeps its sites, its report log and its events: one interface, so that a
// second engine (several boards sharing one database server) can stand beside the SQLite
// one without the rest of the board noticing.
//
// Every member is thread-safe. Commit is durable when it returns: the board answers a report
// only after the Commit holding it has returned.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "sites/registry.h"
#include "sites/site.h"

namespace venkoip::board {

// A failure of the store, with the engine's own message.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Everything one group commit writes, in one transaction.
struct Batch {
  std::vector<Report> reports;  // appended to the report log
  std::vector<Site> sites;      // written as they are now (later entries win)
  // Per entry of `sites`: whether its address history changed other than by the current
  // address being seen again (a new site, a move to another address). A missing entry
  // counts as changed. An unchanged history is not written: the current address's last
  // sighting is the site's last report, which the site's own row holds.
  std::vector<bool> history_changed;
  std::vector<Event> events;    // appended

  // A report and what it did (Registry::Apply's result).
  void Add(const Report& report, const Change& change);
  // What a deadline did (Registry::Advance's result).
  void Add(const Change& change);
  bool Empty() const { return reports.empty() && sites.empty() && events.empty(); }
};

// One line of a site's report log.
struct LoggedReport {
  TimeMs time;
  std::string address;
  std::uint32_t interval_min;
};

class Store {
 public:
  virtual ~Store() = default;

  // Every site with its address history (the kMaxAddresses seen last), for Registry::Load.
  virtual std::vector<Site> LoadSites() = 0;

  // Writes the batch in one transaction; throws StoreError and writes nothing on failure.
  virtual void Commit(const Batch& batch) = 0;

  // The site's reports at or after `since`, oldest first, at most `limit` (the newest ones).
  virtual std::vector<LoggedReport> Reports(const std::string& site, TimeMs since,
                                            std::size_t limit) = 0;
  // The site's events, oldest first, at most `limit` (the newest ones).
  virtual std::vector<Event> Events(const std::string& site, std::size_t limit) = 0;

  // Deletes the report log before `before`, and addresses last seen before it that are not a
  // site's current one. Sites and events are kept. Returns the number of reports deleted.
  virtual std::size_t Prune(TimeMs before) = 0;

  // Removes a site with its reports, addresses and events; false when it was not there.
  virtual bool Forget(const std::string& site) = 0;
};

}  // namespace venkoip::board
