// The store's contract, one table of cases run against every engine (SQLite always,
// PostgreSQL when a test cluster is given): group commit in one transaction, changes written
// as changes, durability across a killed process, the outbox, pruning, forgetting, tokens,
// the DNS sink's queue and claims.
// Then what only the SQLite engine does: its file, its schema upgrades, its one-board lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sites/rules.h"
#include "store/open_store.h"
#include "store/sqlite/sqlite_store.h"
#include "store_engines.h"
#include "support/support.h"

namespace venkoip::board {
namespace {

using test::Engine;
using test::EngineHarness;
using test::Sites;
using test::TempDir;

constexpr TimeMs kT0 = 1'765'000'000'000;
constexpr TimeMs kDay = 86'400'000;

// An identifier with a NUL, an invalid UTF-8 byte and markup: stored and read back as bytes.
const std::string kOddId = std::string("a\0b\xFF<c>", 7);

class StoreContract : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override { db_ = GetParam().make(); }
  std::unique_ptr<Store> Open() { return db_->Open(); }
  EngineHarness& db() { return *db_; }

 private:
  std::unique_ptr<EngineHarness> db_;
};

INSTANTIATE_TEST_SUITE_P(Engines, StoreContract, testing::ValuesIn(test::Engines()),
                         [](const testing::TestParamInfo<Engine>& info) { return info.param.name; });

TEST_P(StoreContract, KeepsSitesReportsAndEventsAcrossReopening) {
  Sites memory;
  {
    auto store = Open();
    Batch reports = memory.Reports(kOddId, {{kT0, "192.0.2.1"}, {kT0 + 60'000, "192.0.2.1"},
                                            {kT0 + 120'000, "198.51.100.7"}});
    memory.Commit(*store, reports);
    Batch late = memory.Advance(kOddId, kT0 + 250'000);  // late at +120 s + 60 s + 60 s
    memory.Commit(*store, late);
  }
  auto store = Open();
  std::vector<Site> sites = store->LoadSites();
  ASSERT_EQ(sites.size(), 1u);
  const Site& site = sites[0];
  EXPECT_EQ(site.id, kOddId);
  EXPECT_EQ(site.first_seen, kT0);
  EXPECT_EQ(site.last_report, kT0 + 120'000);
  EXPECT_EQ(site.address, "198.51.100.7");
  EXPECT_EQ(site.interval_min, 1u);
  EXPECT_EQ(site.reports, 3u);
  EXPECT_EQ(StateName(site.state), "late");
  ASSERT_EQ(site.addresses.size(), 2u);
  EXPECT_EQ(site.addresses[0].address, "192.0.2.1");
  EXPECT_EQ(site.addresses[0].first_seen, kT0);
  EXPECT_EQ(site.addresses[0].last_seen, kT0 + 60'000);
  EXPECT_EQ(site.addresses[1].address, "198.51.100.7");

  std::vector<LoggedReport> log = store->Reports(kOddId, kT0, 100);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].time, kT0);
  EXPECT_EQ(log[2].address, "198.51.100.7");
  EXPECT_EQ(store->Reports(kOddId, kT0 + 1, 100).size(), 2u) << "since";
  ASSERT_EQ(store->Reports(kOddId, kT0, 1).size(), 1u);
  EXPECT_EQ(store->Reports(kOddId, kT0, 1)[0].time, kT0 + 120'000) << "the newest within the limit";
  EXPECT_TRUE(store->Reports("a", kT0, 100).empty()) << "the NUL is part of the identifier";

  std::vector<Event> events = store->Events(kOddId, 100);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(EventName(events[0].kind), "address");
  EXPECT_EQ(events[0].previous_address, "192.0.2.1");
  EXPECT_EQ(events[0].address, "198.51.100.7");
  EXPECT_EQ(events[0].site, kOddId);
  EXPECT_EQ(EventName(events[1].kind), "late");
  EXPECT_EQ(StateName(events[1].state), "late");
  EXPECT_EQ(events[1].time, kT0 + 120'000 + 120'000);
}

TEST_P(StoreContract, KeepsAConflictAcrossReopeningUntilItEnds) {
  Sites memory;
  // A second sender 20 s after the first, which follows it 10 s later: a conflict.
  {
    auto store = Open();
    Batch first = memory.Reports("site", {{kT0, "192.0.2.1"}});
    memory.Commit(*store, first);
    Batch both = memory.Reports("site", {{kT0 + 20'000, "198.51.100.7"}, {kT0 + 30'000, "192.0.2.1"}});
    memory.Commit(*store, both);
  }
  {
    auto store = Open();
    std::vector<Site> sites = store->LoadSites();
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].conflict_since, kT0 + 30'000);
    EXPECT_EQ(ReportingAddresses(sites[0], Rules{}),
              (std::vector<std::string>{"192.0.2.1", "198.51.100.7"}));
    std::vector<Event> events = store->Events("site", 100);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(EventName(events[1].kind), "conflict");
    EXPECT_EQ(events[1].address, "192.0.2.1");
    EXPECT_EQ(events[1].previous_address, "198.51.100.7");
    EXPECT_EQ(events[1].value, 2);
    // The other silent for the interval and the grace (60 + 60 s): the conflict ends.
    Batch alone = memory.Reports("site", {{kT0 + 140'000, "192.0.2.1"}});
    memory.Commit(*store, alone);
  }
  auto store = Open();
  EXPECT_EQ(store->LoadSites()[0].conflict_since, 0);
  EXPECT_EQ(ReportingAddresses(store->LoadSites()[0], Rules{}),
            (std::vector<std::string>{"192.0.2.1"}));
  EXPECT_EQ(EventName(store->Events("site", 100).back().kind), "conflict_end");
}

TEST_P(StoreContract, ABatchIsOneTransaction) {
  auto store = Open();
  // The database refuses the last row of the batch, after many others were written (more
  // than an engine sends in one round trip).
  db().RefuseInsert("events", "NEW.address = 'refused'");
  Sites memory;
  Batch batch;
  for (int i = 0; i < 300; ++i) {
    Batch one = memory.Reports("site" + std::to_string(i), {{kT0, "192.0.2.1"}});
    batch.reports.push_back(one.reports[0]);
    batch.sites.push_back(one.sites[0]);
  }
  batch.heartbeat = kT0;
  Event refused{EventKind::kLate, "site0", "refused", "", State::kLate, kT0};
  batch.events.push_back(refused);
  EXPECT_THROW(store->Commit(batch), StoreError);
  EXPECT_EQ(db().Text("SELECT count(*) FROM reports"), "0");
  EXPECT_EQ(db().Text("SELECT count(*) FROM sites"), "0");
  EXPECT_FALSE(store->LastHeartbeat());

  batch.events.pop_back();
  store->Commit(batch);  // the store goes on after a failed commit
  EXPECT_EQ(db().Text("SELECT count(*) FROM reports"), "300");
  EXPECT_EQ(db().Text("SELECT count(*) FROM sites"), "300");
  EXPECT_EQ(store->LastHeartbeat(), kT0);
}

// A site that another writer created meanwhile: the duplicate creation fails the whole
// commit, and the other sites and reports of the batch are not written either.
TEST_P(StoreContract, CreatingASiteThatExistsFailsTheWholeCommit) {
  auto store = Open();
  Sites first_board;
  Sites second_board;
  Batch created = first_board.Reports(kOddId, {{kT0, "192.0.2.1"}});
  first_board.Commit(*store, created);
  Batch again = second_board.Reports(kOddId, {{kT0 + 1'000, "192.0.2.2"}});
  Batch other = second_board.Reports("other", {{kT0 + 1'000, "192.0.2.3"}});
  again.sites.push_back(other.sites[0]);
  again.reports.push_back(other.reports[0]);
  ASSERT_TRUE(again.sites[0].created);
  EXPECT_THROW(store->Commit(again), StoreError);
  std::vector<Site> sites = store->LoadSites();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].address, "192.0.2.1");
  EXPECT_EQ(db().Text("SELECT count(*) FROM reports"), "1");
}

// Reports from an unchanged address do not rewrite its history entry; its last sighting is
// still the last report after reopening, and a failed commit's moves are written later.
TEST_P(StoreContract, AddressHistoryIsWholeAfterReopeningAndAfterAFailedCommit) {
  Sites memory;
  {
    auto store = Open();
    for (TimeMs time : {kT0, kT0 + 60'000}) {
      Batch batch = memory.Reports("s", {{time, "10.0.0.1"}});
      memory.Commit(*store, batch);
    }
    db().RefuseInsert("reports", "NEW.time = " + std::to_string(kT0 + 120'000));
    Batch refused = memory.Reports("s", {{kT0 + 120'000, "10.0.0.2"}});
    EXPECT_THROW(memory.Commit(*store, refused), StoreError);
    // Neither the database nor memory took the move; the next report makes it.
    Batch moved = memory.Reports("s", {{kT0 + 180'000, "10.0.0.2"}});
    memory.Commit(*store, moved);
  }
  std::vector<Site> sites = Open()->LoadSites();
  ASSERT_EQ(sites.size(), 1u);
  ASSERT_EQ(sites[0].addresses.size(), 2u);
  EXPECT_EQ(sites[0].addresses[0].address, "10.0.0.1");
  EXPECT_EQ(sites[0].addresses[0].first_seen, kT0);
  EXPECT_EQ(sites[0].addresses[0].last_seen, kT0 + 60'000);
  EXPECT_EQ(sites[0].addresses[1].address, "10.0.0.2");
  EXPECT_EQ(sites[0].addresses[1].first_seen, kT0 + 180'000);
  EXPECT_EQ(sites[0].addresses[1].last_seen, kT0 + 180'000);
  EXPECT_EQ(sites[0].reports, 3u) << "the refused report is not counted";
}

// Sites read by their identifiers are the sites read whole, history and all; an identifier
// not stored is left out.
TEST_P(StoreContract, SitesReadByIdentifierAreTheSitesReadWhole) {
  Sites memory;
  auto store = Open();
  for (int i = 0; i < 70; ++i) {
    Batch batch = memory.Reports("moving", {{kT0 + i * 1'000, "10.0.1." + std::to_string(i + 1)}});
    memory.Commit(*store, batch);
  }
  Batch others = memory.Reports("still", {{kT0, "10.0.0.1"}, {kT0 + 60'000, "10.0.0.1"}});
  memory.Commit(*store, others);
  Batch third = memory.Reports(std::string("a\0b", 3), {{kT0, "10.0.0.2"}});
  memory.Commit(*store, third);
  const std::vector<Site> whole = store->LoadSites();
  const std::vector<Site> chosen =
      store->LoadSites({"still", "nobody", "moving", std::string("a\0b", 3)});
  ASSERT_EQ(chosen.size(), 3u);
  for (const Site& site : chosen) {
    SCOPED_TRACE(site.id);
    auto same = std::find_if(whole.begin(), whole.end(), [&](const Site& s) { return s.id == site.id; });
    ASSERT_NE(same, whole.end());
    EXPECT_EQ(site.last_report, same->last_report);
    EXPECT_EQ(site.address, same->address);
    EXPECT_EQ(site.reports, same->reports);
    ASSERT_EQ(site.addresses.size(), same->addresses.size());
    for (std::size_t i = 0; i < site.addresses.size(); ++i) {
      EXPECT_EQ(site.addresses[i].address, same->addresses[i].address);
      EXPECT_EQ(site.addresses[i].first_seen, same->addresses[i].first_seen);
      EXPECT_EQ(site.addresses[i].last_seen, same->addresses[i].last_seen);
    }
  }
  for (const Site& site : chosen) {
    if (site.id == "still") {
      ASSERT_EQ(site.addresses.size(), 1u);
      EXPECT_EQ(site.addresses[0].last_seen, kT0 + 60'000);
    }
    if (site.id == "moving") {
      EXPECT_EQ(site.addresses.size(), kMaxAddresses);
    }
  }
}

TEST_P(StoreContract, TheStoredAddressHistoryKeepsWhatMemoryKeeps) {
  Sites memory;
  {
    auto store = Open();
    for (int i = 0; i < 100; ++i) {
      Batch batch = memory.Reports("s", {{kT0 + i * 1'000, "10.0.0." + std::to_string(i + 1)}});
      memory.Commit(*store, batch);
    }
  }
  EXPECT_EQ(db().Text("SELECT count(*) FROM addresses"), std::to_string(kMaxAddresses));
  std::vector<Site> sites = Open()->LoadSites();
  ASSERT_EQ(sites.size(), 1u);
  ASSERT_EQ(sites[0].addresses.size(), kMaxAddresses);
  EXPECT_EQ(sites[0].addresses.front().address, "10.0.0.37");
  EXPECT_EQ(sites[0].addresses.back().address, "10.0.0.100");
}

TEST_P(StoreContract, ACommitThatReturnedSurvivesTheProcessBeingKilled) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child commits and is killed at once: no destructor, no close, no checkpoint.
    auto store = Open();
    Sites memory;
    Batch batch = memory.Reports("durable", {{kT0, "192.0.2.1"}, {kT0 + 40'000, "192.0.2.1"}});
    memory.Commit(*store, batch);
    raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  auto store = Open();
  ASSERT_EQ(store->LoadSites().size(), 1u);
  EXPECT_EQ(store->LoadSites()[0].reports, 2u);
  EXPECT_EQ(store->Reports("durable", 0, 10).size(), 2u);
}

TEST_P(StoreContract, RefusesADatabaseFromANewerBoard) {
  Sites memory;
  {
    auto store = Open();
    Batch batch = memory.Reports("s", {{kT0, "10.0.0.1"}});
    memory.Commit(*store, batch);
  }
  db().MarkNewer();
  try {
    Open();
    ADD_FAILURE() << "a store opened a database of a newer board";
  } catch (const StoreError& error) {
    EXPECT_NE(std::string(error.what()).find("newer than this board"), std::string::npos)
        << error.what();
  }
  EXPECT_EQ(db().Text("SELECT count(*) FROM sites"), "1") << "left as it was";
}

TEST_P(StoreContract, PruneDropsOldReportsEventsAndAddressesButKeepsSitesAndQueuedEvents) {
  auto store = Open();
  store->SetSinks({"hook"});
  Sites memory;
  // 40 days of one report a day, moving from an old address to a new one on day 20.
  std::vector<std::pair<TimeMs, std::string>> sent;
  for (int day = 0; day < 40; ++day) {
    sent.push_back({kT0 + day * kDay, day < 20 ? "10.0.0.1" : "10.0.0.2"});
  }
  Batch reports = memory.Reports("s", sent, 24 * 60);
  memory.Commit(*store, reports);
  store->Acknowledge("hook", {reports.events.at(0).id});
  Batch first = memory.Reports("quiet", {{kT0, "10.0.0.3"}});
  memory.Commit(*store, first);
  Batch quiet = memory.Advance("quiet", kT0 + kDay);  // late and down, still queued
  memory.Commit(*store, quiet);

  const TimeMs cut = kT0 + 40 * kDay - 30 * kDay;  // keep 30 days
  int slices = 0;
  EXPECT_EQ(store->Prune(cut, [&] { return ++slices, true; }), 10u + 1u);
  EXPECT_GE(slices, 3) << "each kind of row in its own transaction at least";
  std::vector<LoggedReport> log = store->Reports("s", 0, 1000);
  ASSERT_EQ(log.size(), 30u);
  EXPECT_EQ(log.front().time, cut);
  std::vector<Site> sites = store->LoadSites();
  ASSERT_EQ(sites.size(), 2u) << "sites are kept for ever";
  const Site& s = sites[0].id == "s" ? sites[0] : sites[1];
  const Site& q = sites[0].id == "s" ? sites[1] : sites[0];
  EXPECT_EQ(s.reports, 40u);
  ASSERT_EQ(s.addresses.size(), 2u) << "10.0.0.1 was last seen on day 19, within 30 days";
  ASSERT_EQ(q.addresses.size(), 1u) << "a site's current address is kept however old";
  EXPECT_EQ(store->Events("quiet", 10).size(), 2u) << "late and down still wait for the hook";
  EXPECT_EQ(store->Events("s", 10).size(), 1u) << "the address change of day 20";

  store->Acknowledge("hook", {quiet.events.at(0).id, quiet.events.at(1).id});
  // The rest of the log, three events (late, down, the move) and 10.0.0.1.
  EXPECT_EQ(store->Prune(kT0 + 40 * kDay, [] { return true; }), 30u + 3u + 1u);
  EXPECT_TRUE(store->Events("quiet", 10).empty());
  sites = store->LoadSites();
  const Site& s2 = sites[0].id == "s" ? sites[0] : sites[1];
  ASSERT_EQ(s2.addresses.size(), 1u);
  EXPECT_EQ(s2.addresses[0].address, "10.0.0.2");
}

TEST_P(StoreContract, PruneStopsWhenAskedBetweenSlices) {
  auto store = Open();
  Sites memory;
  // More lines than one slice holds: one site, a report every 31 s (each its own line).
  std::vector<std::pair<TimeMs, std::string>> sent;
  for (int i = 0; i < 5001; ++i) sent.push_back({kT0 + i * 31'000LL, "10.0.0.1"});
  Batch reports = memory.Reports("s", sent, 24 * 60);
  memory.Commit(*store, reports);
  int slices = 0;
  const std::size_t deleted = store->Prune(kT0 + 5001 * 31'000LL, [&] { return ++slices < 1; });
  EXPECT_EQ(slices, 1);
  EXPECT_EQ(deleted, 5000u) << "one whole slice, then stopped";
  EXPECT_EQ(store->Reports("s", 0, 10'000).size(), 1u);
}

TEST_P(StoreContract, ForgetRemovesOneSiteWithEverythingAboutIt) {
  auto store = Open();
  store->SetSinks({"hook"});
  Sites memory;
  for (const std::string& site : {kOddId, std::string("other")}) {
    Batch first = memory.Reports(site, {{kT0, "10.0.0.1"}});
    memory.Commit(*store, first);
    Batch moved = memory.Reports(site, {{kT0 + 60'000, "10.0.0.2"}});
    memory.Commit(*store, moved);
  }
  EXPECT_TRUE(store->Forget(kOddId));
  EXPECT_FALSE(store->Forget(kOddId)) << "already gone";
  std::vector<Site> sites = store->LoadSites();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].id, "other");
  EXPECT_TRUE(store->Reports(kOddId, 0, 10).empty());
  EXPECT_TRUE(store->Events(kOddId, 10).empty());
  EXPECT_EQ(store->Reports("other", 0, 10).size(), 2u);
  EXPECT_EQ(store->Events("other", 10).size(), 1u);
  EXPECT_EQ(store->PendingCount("hook"), 1u) << "the forgotten site's event left the outbox";
}

TEST_P(StoreContract, KeepsTokensByHashWithAUniqueName) {
  {
    auto store = Open();
    store->AddToken({"ci", Role::kRead, "hash-ci", kT0});
    store->AddToken({"ops", Role::kAdmin, "hash-ops", kT0 + 1});
    EXPECT_THROW(store->AddToken({"ci", Role::kAdmin, "hash-other", kT0}), StoreError);
    EXPECT_THROW(store->AddToken({"again", Role::kAdmin, "hash-ci", kT0}), StoreError);
  }
  auto store = Open();
  std::optional<ApiToken> ops = store->FindToken("hash-ops");
  ASSERT_TRUE(ops);
  EXPECT_EQ(ops->name, "ops");
  EXPECT_EQ(ops->role, Role::kAdmin);
  EXPECT_EQ(ops->created, kT0 + 1);
  EXPECT_FALSE(store->FindToken("hash-none"));
  EXPECT_TRUE(store->RemoveToken("ci"));
  EXPECT_FALSE(store->RemoveToken("ci"));
  EXPECT_FALSE(store->FindToken("hash-ci"));
  std::vector<ApiToken> left = store->Tokens();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].name, "ops");
}

// A change is written as a change: the count is added to, the last report never goes back,
// and a state is written only over the state it was judged from.
TEST_P(StoreContract, WritesChangesNotCopies) {
  auto store = Open();
  Sites memory;
  Batch first = memory.Reports("s", {{kT0 + 600'000, "10.0.0.1"}});
  memory.Commit(*store, first);

  // An older copy of the site, as another writer might hold it: its report is counted, its
  // earlier time does not move the last report back.
  Batch stale = first;
  stale.sites[0].created = false;
  stale.sites[0].reports_added = 1;
  stale.sites[0].site.last_report = kT0;
  stale.reports[0].time = kT0 + 1;
  store->Commit(stale);
  EXPECT_EQ(db().Text("SELECT reports FROM sites"), "2");
  EXPECT_EQ(db().Text("SELECT last_report FROM sites"), std::to_string(kT0 + 600'000));

  // A transition judged from a state the site is no longer in writes nothing at all.
  memory.Load(*store);
  Batch late = memory.Advance("s", kT0 + 3'600'000);
  ASSERT_EQ(StateName(late.sites[0].site.state), "down");
  late.sites[0].judged_from = State::kLate;
  try {
    store->Commit(late);
    ADD_FAILURE() << "committed over another state";
  } catch (const StoreConflict& conflict) {
    EXPECT_EQ(conflict.sites(), std::vector<std::string>{"s"});
  }
  EXPECT_EQ(db().Text("SELECT state FROM sites"), "up");
  EXPECT_EQ(db().Text("SELECT count(*) FROM events"), "0");
  late.sites[0].judged_from = State::kUp;
  store->Commit(late);
  EXPECT_EQ(db().Text("SELECT state FROM sites"), "down");
}

TEST_P(StoreContract, EventsGetIdsAndWaitInTheOutboxStateEventsFirst) {
  std::vector<std::int64_t> ids;
  {
    auto store = Open();
    store->SetSinks({"a", "b"});
    Sites memory;
    Batch first = memory.Reports("s", {{kT0, "10.0.0.1"}});
    memory.Commit(*store, first);
    // Back up from another address with another interval: up, interval, address; then a
    // late recorded but folded into a summary (not for the hooks).
    Batch back = memory.Reports("s", {{kT0 + 600'000, "10.0.0.2"}}, 5);
    back.events.push_back(Event{EventKind::kLate, "t", "10.0.0.9", "", State::kLate, kT0});
    back.events.back().deliver = false;
    memory.Commit(*store, back);
    for (const Event& event : back.events) ids.push_back(event.id);
    ASSERT_EQ(ids.size(), 6u);  // late, down, up, interval, address, the folded late
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_GT(ids[i], ids[i - 1]);
  }
  auto store = Open();
  auto kinds = [&](const std::string& sink) {
    std::string text;
    for (const Event& e : store->Pending(sink, 100)) {
      text += std::string(EventName(e.kind)) + "#" + std::to_string(e.id) + " ";
    }
    return text;
  };
  auto id = [&](std::size_t i) { return std::to_string(ids[i]); };
  const std::string all = "late#" + id(0) + " down#" + id(1) + " up#" + id(2) + " interval#" +
                          id(3) + " address#" + id(4) + " ";
  EXPECT_EQ(kinds("a"), all) << "state events first, then the others, each in commit order";
  EXPECT_EQ(store->PendingCount("b"), 5u);
  store->Acknowledge("a", {ids[0], ids[2]});
  EXPECT_EQ(kinds("a"), "down#" + id(1) + " interval#" + id(3) + " address#" + id(4) + " ");
  EXPECT_EQ(store->PendingCount("b"), 5u) << "each hook has its own queue";
  EXPECT_EQ(store->Pending("a", 1).size(), 1u);

  // A hook no longer configured loses its queue where one board owns the store; where
  // boards share it, the hook may be another board's, and its queue stays. The events
  // themselves stay either way.
  const bool shared = db().SharedByBoards();
  const SinkRegistration registered = store->SetSinks({"a"});
  EXPECT_EQ(registered.dropped, shared ? 0u : 5u);
  EXPECT_EQ(registered.others, shared ? std::vector<std::string>{"b"} : std::vector<std::string>{});
  EXPECT_EQ(store->PendingCount("b"), shared ? 5u : 0u);
  EXPECT_EQ(store->Events("s", 100).size(), 5u);
  EXPECT_EQ(store->Events("t", 100).size(), 1u) << "the folded late is recorded";
}

// An event id is never given twice, also once the event it was given to is gone, so a hook
// that deduplicates by id never drops a new event.
TEST_P(StoreContract, EventIdsAreNeverReused) {
  std::int64_t last = 0;
  {
    auto store = Open();
    Sites memory;
    Batch first = memory.Reports("s", {{kT0, "10.0.0.1"}});
    memory.Commit(*store, first);
    Batch down = memory.Advance("s", kT0 + 3'600'000);
    memory.Commit(*store, down);
    ASSERT_EQ(down.events.size(), 2u);
    last = down.events.back().id;
    EXPECT_TRUE(store->Forget("s"));
  }
  auto store = Open();
  Sites memory;
  Batch first = memory.Reports("s", {{kT0 + 7'200'000, "10.0.0.1"}});
  memory.Commit(*store, first);
  Batch late = memory.Advance("s", kT0 + 7'200'000 + 130'000);
  memory.Commit(*store, late);
  ASSERT_EQ(late.events.size(), 1u);
  EXPECT_GT(late.events[0].id, last);
}

TEST_P(StoreContract, KeepsTheHeartbeatAndCountsAFloodOnOneLogLine) {
  {
    auto store = Open();
    EXPECT_FALSE(store->LastHeartbeat()) << "a new database: no board listened yet";
    Sites memory;
    std::vector<std::pair<TimeMs, std::string>> flood;
    for (int i = 0; i < 50; ++i) flood.push_back({kT0 + i * 500, i % 2 ? "10.0.0.1" : "10.0.0.2"});
    Batch batch = memory.Reports("s", flood);
    batch.heartbeat = kT0 + 25'000;
    memory.Commit(*store, batch);
    Batch later = memory.Reports("s", {{kT0 + 60'000, "10.0.0.1"}});
    memory.Commit(*store, later);
  }
  auto store = Open();
  EXPECT_EQ(store->LastHeartbeat(), kT0 + 25'000);
  std::vector<LoggedReport> log = store->Reports("s", 0, 100);
  ASSERT_EQ(log.size(), 2u) << "within 30 s of a line, a report is counted on it";
  EXPECT_EQ(log[0].repeats, 49u);
  EXPECT_EQ(log[1].time, kT0 + 60'000);
  EXPECT_EQ(store->LoadSites().at(0).reports, 51u);
}

// Commits one deliverable event per site for the hooks the store was given; their ids.
std::vector<std::int64_t> CommitEvents(Store& store, const std::vector<std::string>& sites) {
  Batch batch;
  for (const std::string& site : sites) {
    batch.events.push_back(Event{EventKind::kLate, site, "10.0.0.1", "", State::kLate, kT0});
  }
  store.Commit(batch);
  std::vector<std::int64_t> ids;
  for (const Event& event : batch.events) ids.push_back(event.id);
  return ids;
}

std::vector<std::int64_t> PendingIds(Store& store, const std::string& sink, std::size_t limit) {
  std::vector<std::int64_t> ids;
  for (const Event& event : store.Pending(sink, limit)) ids.push_back(event.id);
  return ids;
}

// Two boards on one database: an outbox row is delivered and removed only by the board that
// holds its lease; the rows of a board that dies go to another one once the lease has ended,
// under the same ids; those of a board that stops go at once; a board's hooks do not decide
// over another board's queue.
// Boards that start together after a gap (an upgrade of both, a power cut) each judge the
// same gap from the same last heartbeat: it is one event with one id, whichever records it.
TEST_P(StoreContract, OneGapIsOneBoardEventWhicheverBoardRecordsIt) {
  if (!db().SharedByBoards()) GTEST_SKIP() << "one board per file: no second board to race";
  auto a = db().Open({});
  auto b = db().Open({});
  a->SetSinks({"hook"});
  b->SetSinks({"hook"});
  auto gap = [](TimeMs from, TimeMs to) {
    Event event{EventKind::kBoard, std::string(), std::string(), std::string(), State::kUp, to};
    event.value = to;
    event.previous_value = from;
    return event;
  };
  Batch first;
  first.events.push_back(gap(kT0, kT0 + 90'000));
  first.heartbeat = kT0 + 90'000;
  a->Commit(first);
  Batch second;
  second.events.push_back(gap(kT0, kT0 + 90'400));
  second.heartbeat = kT0 + 90'400;
  b->Commit(second);
  EXPECT_TRUE(first.events[0].recorded);
  EXPECT_NE(first.events[0].id, 0);
  EXPECT_FALSE(second.events[0].recorded);
  EXPECT_EQ(second.events[0].id, 0);
  EXPECT_EQ(db().Text("SELECT count(*) FROM events WHERE kind = 'board'"), "1");
  EXPECT_EQ(PendingIds(*a, "hook", 10), (std::vector<std::int64_t>{first.events[0].id}));
  EXPECT_EQ(b->PendingCount("hook"), 1u);
  // A later gap, from a later heartbeat, is an event of its own.
  Batch later;
  later.events.push_back(gap(kT0 + 500'000, kT0 + 600'000));
  b->Commit(later);
  EXPECT_TRUE(later.events[0].recorded);
  EXPECT_EQ(db().Text("SELECT count(*) FROM events WHERE kind = 'board'"), "2");
}

TEST_P(StoreContract, BoardsShareTheOutboxByLeases) {
  if (!db().SharedByBoards()) GTEST_SKIP() << "one board per file: see OneBoardTakesItsOwnRows";
  constexpr auto kLease = std::chrono::milliseconds(1500);
  const StoreOptions quick{.board = "", .lease = kLease};
  auto a = db().Open(quick);
  auto b = db().Open(quick);
  a->SetSinks({"hook"});
  b->SetSinks({"hook", "b-only"});
  const std::vector<std::int64_t> ids = CommitEvents(*a, {"s1", "s2", "s3"});
  EXPECT_TRUE(PendingIds(*b, "hook", 10).empty()) << "born leased to the board that committed";
  // Every board's events are queued for every board's hooks: B's own hook hears A's, free
  // for B to take at once.
  EXPECT_EQ(PendingIds(*b, "b-only", 10), ids);
  EXPECT_TRUE(PendingIds(*a, "b-only", 10).empty());
  b->Acknowledge("b-only", ids);
  const auto claimed = std::chrono::steady_clock::now();
  EXPECT_EQ(PendingIds(*a, "hook", 10), ids) << "the holder reads its own rows again";

  b->Acknowledge("hook", ids);
  EXPECT_EQ(b->PendingCount("hook"), 3u) << "only the holder removes a row";
  a->Acknowledge("hook", {ids[0]});
  EXPECT_EQ(b->PendingCount("hook"), 2u);

  // A dies holding ids[1] and ids[2]: B gets them once the lease has ended, not before.
  std::vector<std::int64_t> taken;
  const auto deadline = claimed + test::Generous();
  while (taken.empty() && std::chrono::steady_clock::now() < deadline) {
    taken = PendingIds(*b, "hook", 10);
    if (taken.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(std::chrono::steady_clock::now() - claimed, kLease - std::chrono::milliseconds(100));
  EXPECT_EQ(taken, (std::vector<std::int64_t>{ids[1], ids[2]})) << "the same ids";
  EXPECT_TRUE(PendingIds(*a, "hook", 10).empty()) << "now B holds them";
  a->Acknowledge("hook", {ids[1], ids[2]});
  EXPECT_EQ(b->PendingCount("hook"), 2u) << "A came back too late: B delivers them";
  b->Acknowledge("hook", {ids[1]});
  EXPECT_EQ(b->PendingCount("hook"), 1u);

  // A board's hooks say nothing about another board's: B's own hook keeps its queue when A
  // names other hooks, and A's queue stays when B does.
  const std::vector<std::int64_t> mine = CommitEvents(*b, {"s4"});
  EXPECT_EQ(a->SetSinks({"other"}).dropped, 0u);
  EXPECT_EQ(b->PendingCount("b-only"), 1u);
  EXPECT_EQ(b->SetSinks({"b-only"}).dropped, 0u);
  EXPECT_EQ(a->PendingCount("hook"), 2u);

  // A board that stops hands its rows over at once.
  auto c = db().Open(quick);
  c->SetSinks({"hook"});
  const std::vector<std::int64_t> left = CommitEvents(*c, {"s5"});
  EXPECT_EQ(PendingIds(*b, "hook", 10), (std::vector<std::int64_t>{ids[2], mine[0]}));
  c.reset();
  EXPECT_EQ(PendingIds(*b, "hook", 10), (std::vector<std::int64_t>{ids[2], mine[0], left[0]}));
}

// Where boards share the store, a hook stays registered, and its events queued, while a
// board that has it runs and for a week after the last one stopped; then it goes, queue and
// all.
TEST_P(StoreContract, AHookNoBoardHasHadForAWeekGoesWithItsQueue) {
  if (!db().SharedByBoards()) GTEST_SKIP() << "one board per file: its hooks are all the hooks";
  auto a = db().Open({});
  auto b = db().Open({});
  a->SetSinks({"kept", "gone"});
  b->SetSinks({"hook"});
  CommitEvents(*b, {"s1"});
  a.reset();
  CommitEvents(*b, {"s2"});
  EXPECT_EQ(b->PendingCount("gone"), 2u) << "a stopped board's hook hears what others commit";
  db().Exec("UPDATE sinks SET claimed = now() - interval '8 days' "
            "WHERE name IN ('gone'::bytea, 'hook'::bytea)");
  Batch beat;
  beat.heartbeat = kT0;
  b->Commit(beat);
  EXPECT_EQ(b->PendingCount("gone"), 0u);
  EXPECT_EQ(b->PendingCount("kept"), 2u);
  EXPECT_EQ(b->PendingCount("hook"), 2u) << "a running board keeps its hooks";
  CommitEvents(*b, {"s3"});
  EXPECT_EQ(b->PendingCount("gone"), 0u);
  EXPECT_EQ(b->PendingCount("kept"), 3u);
}

// One board per file: the rows an earlier run held are the next run's at once, whatever
// their leases, and a board removes the rows it reads.
TEST_P(StoreContract, OneBoardTakesItsOwnRows) {
  std::vector<std::int64_t> ids;
  {
    auto store = Open();
    store->SetSinks({"hook"});
    ids = CommitEvents(*store, {"s1", "s2"});
    EXPECT_EQ(PendingIds(*store, "hook", 1), (std::vector<std::int64_t>{ids[0]}));
  }
  auto store = Open();
  store->SetSinks({"hook"});
  EXPECT_EQ(PendingIds(*store, "hook", 10), ids) << "the same ids, at once";
  store->Acknowledge("hook", ids);
  EXPECT_EQ(store->PendingCount("hook"), 0u);
}

// Each board keeps its own heartbeat; the time since the latest one of them is a gap,
// unless another board is listening right now; boards silent for a week are forgotten.
TEST_P(StoreContract, EachBoardKeepsItsHeartbeatAndAListeningBoardLeavesNoGap) {
  auto beat = [](Store& store, TimeMs at) {
    Batch batch;
    batch.heartbeat = at;
    store.Commit(batch);
  };
  {
    auto a = Open();
    beat(*a, kT0 + 5'000);
  }
  {
    auto b = Open();
    EXPECT_EQ(b->LastHeartbeat(), kT0 + 5'000) << "the board before";
    beat(*b, kT0 + 2'000);
    EXPECT_EQ(b->LastHeartbeat(), kT0 + 5'000) << "the latest of any board";
  }
  EXPECT_EQ(db().Text("SELECT count(*) FROM board_heartbeats"), "2");
  if (db().SharedByBoards()) {
    auto a = Open();
    beat(*a, kT0 + 10'000);
    EXPECT_EQ(a->LastHeartbeat(), kT0 + 10'000) << "its own, no other board listening";
    auto b = Open();
    EXPECT_FALSE(b->LastHeartbeat()) << "A listens: no time went unheard";
    beat(*b, kT0 + 11'000);
    EXPECT_FALSE(a->LastHeartbeat()) << "B listens";
    // A dies: its connection ends without a word.
    db().Exec("SELECT pg_terminate_backend(backend) FROM board_heartbeats WHERE heartbeat = " +
              std::to_string(kT0 + 10'000));
    b.reset();  // B stops
    auto c = Open();
    EXPECT_EQ(c->LastHeartbeat(), kT0 + 11'000) << "neither listens";
  }
  {
    auto c = Open();
    beat(*c, kT0 + 8 * kDay);
  }
  EXPECT_EQ(db().Text("SELECT count(*) FROM board_heartbeats"), "1")
      << "boards silent for a week are removed";
}

// A database of the version before leases and per-board heartbeats: its heartbeat, its
// queue and its report log are kept, and the log goes on as before.
TEST_P(StoreContract, UpgradesKeepingTheHeartbeatAndTheQueue) {
  std::vector<std::int64_t> ids;
  std::string current;
  Sites memory;
  {
    auto store = Open();
    current = db().Version();
    store->SetSinks({"hook"});
    ids = CommitEvents(*store, {"s1", "s2"});
    Batch reports = memory.Reports("r", {{kT0, "10.0.0.1"}, {kT0 + 60'000, "10.0.0.1"}});
    memory.Commit(*store, reports);
  }
  db().MakePreviousVersion(kT0);
  ASSERT_NE(db().Version(), current);
  auto store = Open();
  EXPECT_EQ(db().Version(), current);
  EXPECT_EQ(store->LastHeartbeat(), kT0);
  store->SetSinks({"hook"});
  EXPECT_EQ(PendingIds(*store, "hook", 10), ids);
  store->Acknowledge("hook", ids);
  EXPECT_EQ(store->PendingCount("hook"), 0u);

  memory.Load(*store);
  Batch repeat = memory.Reports("r", {{kT0 + 70'000, "10.0.0.1"}});
  memory.Commit(*store, repeat);
  std::vector<LoggedReport> log = store->Reports("r", 0, 10);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].time, kT0 + 60'000);
  EXPECT_EQ(log[1].repeats, 1u) << "a report within 30 s of the latest line is counted on it";
}

// ---- The DNS sink's queue and its names' claims.

const std::string kDns = "dns example.org";
const std::string kOtherDns = "dns example.net";

// The rows DnsPending leases, each as "site@generation", oldest queued first.
std::vector<std::string> DnsRows(Store& store, const std::string& sink, std::size_t limit = 100) {
  std::vector<std::string> rows;
  for (const DnsQueued& row : store.DnsPending(sink, limit)) {
    rows.push_back(row.site + "@" + std::to_string(row.generation));
  }
  return rows;
}

// Takes every row this board can read off the sink's queue, at the generation read.
void TakeDnsRows(Store& store, const std::string& sink) {
  store.DnsRecord(sink,
                  DnsWrite{.claims = {}, .released = {}, .taken = store.DnsPending(sink, 100)});
}

// The claims as "label site first_seen records" (records "-" for none), in the order read.
std::vector<std::string> ClaimTexts(const std::vector<DnsClaim>& claims) {
  std::vector<std::string> texts;
  for (const DnsClaim& claim : claims) {
    texts.push_back(claim.label + " " + claim.site + " " + std::to_string(claim.first_seen) + " " +
                    (claim.records ? "'" + *claim.records + "'" : "-"));
  }
  return texts;
}

// DNS turned on (or another zone): every stored site is queued once, in the order of the
// first reports and then of identifiers (bytewise: "a" before "a\0b..." before "b"); a
// registered sink, reopened, queues nothing more, and the rows an earlier run read are
// readable at once, since a store that stops hands its leases back.
TEST_P(StoreContract, ANewDnsSinkQueuesEveryStoredSiteOnceInFirstReportOrder) {
  Sites memory;
  {
    auto store = Open();
    EXPECT_EQ(store->SetDnsSink(std::nullopt), 0u);
    const std::vector<std::pair<std::string, TimeMs>> created = {
        {"late", kT0 + 5'000}, {"b", kT0}, {kOddId, kT0}, {"early", kT0 - 60'000}, {"a", kT0}};
    for (const auto& [site, time] : created) {
      Batch batch = memory.Reports(site, {{time, "192.0.2.1"}});
      memory.Commit(*store, batch);
    }
    EXPECT_EQ(store->DnsPendingCount(kDns), 0u) << "no sink yet: nothing queued";
    EXPECT_EQ(store->SetDnsSink(kDns), 5u);
    EXPECT_EQ(store->DnsPendingCount(kDns), 5u);
    EXPECT_EQ(DnsRows(*store, kDns, 2), (std::vector<std::string>{"early@1", "a@1"}));
  }
  auto store = Open();
  EXPECT_EQ(store->SetDnsSink(kDns), 0u) << "registered already";
  EXPECT_EQ(DnsRows(*store, kDns),
            (std::vector<std::string>{"early@1", "a@1", kOddId + "@1", "b@1", "late@1"}));
}

// A commit queues the sites it creates, forgets, or writes with records_changed, and no
// other: a report that changes no name adds nothing to the queue.
TEST_P(StoreContract, ACommitQueuesTheSitesWhoseNamesMayChangeAndNoOthers) {
  auto store = Open();
  store->SetDnsSink(kDns);
  Sites memory;
  struct Case {
    const char* label;
    std::function<void(const std::string& site)> change;
    bool queued;
  };
  const Case cases[] = {
      {"a report from the same address",
       [&](const std::string& site) {
         Batch batch = memory.Reports(site, {{kT0 + 60'000, "192.0.2.1"}});
         memory.Commit(*store, batch);
       },
       false},
      {"a heartbeat alone",
       [&](const std::string&) {
         Batch batch;
         batch.heartbeat = kT0 + 60'000;
         store->Commit(batch);
       },
       false},
      {"a report that changes the records",
       [&](const std::string& site) {
         Batch batch = memory.Reports(site, {{kT0 + 60'000, "192.0.2.7"}});
         batch.sites[0].records_changed = true;
         memory.Commit(*store, batch);
       },
       true},
      {"forgotten in a batch",
       [&](const std::string& site) {
         Batch batch;
         batch.forget = {site};
         store->Commit(batch);
       },
       true},
      {"reported and forgotten in one batch: one change",
       [&](const std::string& site) {
         Batch batch = memory.Reports(site, {{kT0 + 60'000, "192.0.2.7"}});
         batch.sites[0].records_changed = true;
         batch.forget = {site};
         store->Commit(batch);
       },
       true},
      {"forgotten by Forget",
       [&](const std::string& site) { EXPECT_TRUE(store->Forget(site)); },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string site = "site" + std::to_string(n++);
    Batch created = memory.Reports(site, {{kT0, "192.0.2.1"}});
    memory.Commit(*store, created);
    EXPECT_EQ(DnsRows(*store, kDns), std::vector<std::string>{site + "@1"}) << "created";
    TakeDnsRows(*store, kDns);
    c.change(site);
    EXPECT_EQ(DnsRows(*store, kDns),
              c.queued ? std::vector<std::string>{site + "@1"} : std::vector<std::string>{});
    TakeDnsRows(*store, kDns);
  }
  EXPECT_FALSE(store->Forget("never-there"));
  EXPECT_EQ(store->DnsPendingCount(kDns), 0u) << "a site that was not there changes no name";
}

// However often a site changes before the sink takes it, it is one row, which keeps its
// place and counts the changes; a delivery takes a row only at the generation it read, so
// a change committed after the read stays queued, and a row taken and queued again goes last.
TEST_P(StoreContract, ChangesOfASiteAreOneRowTakenOnlyAtTheGenerationRead) {
  auto store = Open();
  EXPECT_EQ(store->SetDnsSink(kDns), 0u) << "no site stored yet";
  Sites memory;
  auto change = [&](const std::string& site, TimeMs at) {
    Batch batch = memory.Reports(site, {{at, "192.0.2." + std::to_string(at % 250)}});
    batch.sites[0].records_changed = true;
    memory.Commit(*store, batch);
  };
  for (const std::string site : {"x", "y"}) {
    Batch created = memory.Reports(site, {{kT0, "192.0.2.1"}});
    memory.Commit(*store, created);
  }
  for (int i = 1; i <= 3; ++i) change("x", kT0 + i * 60'000);
  EXPECT_EQ(store->DnsPendingCount(kDns), 2u);
  const std::vector<DnsQueued> read = store->DnsPending(kDns, 10);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].site, "x") << "queued first, changed since: still first";
  EXPECT_EQ(read[0].generation, 4);
  EXPECT_EQ(read[1].site, "y");
  EXPECT_EQ(read[1].generation, 1);

  change("x", kT0 + 240'000);  // after the read, while this board holds the row
  store->DnsRecord(kDns, DnsWrite{.claims = {}, .released = {}, .taken = read});
  EXPECT_EQ(DnsRows(*store, kDns), std::vector<std::string>{"x@5"})
      << "changed after the read: queued still, to be read anew";

  change("y", kT0 + 300'000);
  EXPECT_EQ(DnsRows(*store, kDns), (std::vector<std::string>{"x@5", "y@1"}));
  store->DnsRecord(kDns, DnsWrite{.claims = {}, .released = {}, .taken = {{"x", 5}}});
  change("x", kT0 + 360'000);
  EXPECT_EQ(DnsRows(*store, kDns), (std::vector<std::string>{"y@1", "x@1"}));
}

// Claims are one per sink and site, written over, released, and read by label: by label,
// then earliest first report, then identifier. What was published is kept as given, an
// empty record set apart from none at all.
TEST_P(StoreContract, DnsClaimsAreWrittenOverReleasedAndReadByLabel) {
  auto store = Open();
  store->SetDnsSink(kDns);
  store->DnsRecord(kDns, DnsWrite{.claims = {{"shop", "a", kT0, "A 192.0.2.1"},
                                             {"shop", kOddId, kT0, std::nullopt},
                                             {"shop", "z", kT0 - 1, std::nullopt},
                                             {"depot", "c", kT0, ""}},
                                  .released = {},
                                  .taken = {}});
  const std::string t0 = std::to_string(kT0);
  EXPECT_EQ(ClaimTexts(store->DnsClaims(kDns, {"shop"})),
            (std::vector<std::string>{"shop z " + std::to_string(kT0 - 1) + " -",
                                      "shop a " + t0 + " 'A 192.0.2.1'",
                                      "shop " + kOddId + " " + t0 + " -"}));
  EXPECT_EQ(ClaimTexts(store->DnsClaims(kDns, {"nowhere", "depot", "depot"})),
            std::vector<std::string>{"depot c " + t0 + " ''"});
  EXPECT_TRUE(store->DnsClaims(kDns, {}).empty());
  EXPECT_TRUE(store->DnsClaims(kDns, {"sho", "shop\x01"}).empty()) << "the whole label";

  // One site's claim moves to another label; another's is released.
  store->DnsRecord(kDns, DnsWrite{.claims = {{"store", "a", kT0, "A 192.0.2.9"}},
                                  .released = {"z"},
                                  .taken = {}});
  EXPECT_EQ(ClaimTexts(store->DnsClaims(kDns, {"shop", "store", "depot"})),
            (std::vector<std::string>{"depot c " + t0 + " ''",
                                      "shop " + kOddId + " " + t0 + " -",
                                      "store a " + t0 + " 'A 192.0.2.9'"}));
  // Released after the claims of the same write.
  store->DnsRecord(kDns, DnsWrite{.claims = {{"depot", "c", kT0, "A 192.0.2.3"}},
                                  .released = {"c"},
                                  .taken = {}});
  EXPECT_TRUE(store->DnsClaims(kDns, {"depot"}).empty());
}

// The publisher removes a forgotten site's records and then releases its claim: Forget
// leaves the claim, and pruning touches neither the queue nor the claims.
TEST_P(StoreContract, ForgettingAndPruningLeaveTheDnsQueueAndClaims) {
  auto store = Open();
  store->SetDnsSink(kDns);
  Sites memory;
  Batch created = memory.Reports("s", {{kT0, "192.0.2.1"}});
  memory.Commit(*store, created);
  store->DnsRecord(kDns, DnsWrite{.claims = {{"s", "s", kT0, "A 192.0.2.1"}},
                                  .released = {},
                                  .taken = store->DnsPending(kDns, 10)});
  ASSERT_EQ(store->DnsPendingCount(kDns), 0u);
  EXPECT_TRUE(store->Forget("s"));
  const std::vector<std::string> claim = {"s s " + std::to_string(kT0) + " 'A 192.0.2.1'"};
  EXPECT_EQ(ClaimTexts(store->DnsClaims(kDns, {"s"})), claim);
  store->Prune(kT0 + 400 * kDay, [] { return true; });
  EXPECT_EQ(DnsRows(*store, kDns), std::vector<std::string>{"s@1"});
  EXPECT_EQ(ClaimTexts(store->DnsClaims(kDns, {"s"})), claim);
}

// Boards share every board's DNS sinks: a board without DNS queues for them, a row is held
// by the board that read it until its lease ends (on the database's clock) and taken only
// by its holder, a board that stops hands its rows over at once, and a board's new sink
// leaves the other sink's queue to the boards that still have it.
TEST_P(StoreContract, BoardsShareTheDnsQueueByLeases) {
  if (!db().SharedByBoards()) GTEST_SKIP() << "one board per file: see OneBoardHasOneDnsSink";
  const StoreOptions quick{.board = "", .lease = std::chrono::milliseconds(1500)};
  auto a = db().Open(quick);
  auto b = db().Open(quick);
  auto c = db().Open(quick);
  EXPECT_EQ(a->SetDnsSink(kDns), 0u);
  EXPECT_EQ(b->SetDnsSink(kDns), 0u);
  EXPECT_EQ(c->SetDnsSink(std::nullopt), 0u);
  Sites memory;
  Batch first = memory.Reports("s1", {{kT0, "192.0.2.1"}});
  memory.Commit(*c, first);
  EXPECT_EQ(b->DnsPendingCount(kDns), 1u) << "queued by a board without DNS";

  EXPECT_EQ(DnsRows(*a, kDns), std::vector<std::string>{"s1@1"});
  EXPECT_EQ(db().Text("SELECT (lease_until <= now() + interval '1500 milliseconds')::int "
                      "FROM dns_queue"),
            "1")
      << "the store's own lease";
  EXPECT_TRUE(DnsRows(*b, kDns).empty()) << "A holds it";
  EXPECT_EQ(DnsRows(*a, kDns), std::vector<std::string>{"s1@1"}) << "the holder reads it again";
  b->DnsRecord(kDns, DnsWrite{.claims = {}, .released = {}, .taken = {{"s1", 1}}});
  EXPECT_EQ(b->DnsPendingCount(kDns), 1u) << "only the holder takes a row";

  // A dies holding it: B reads it once the lease has ended, on the database's clock.
  db().Exec("SELECT pg_sleep(greatest(0, extract(epoch FROM (SELECT max(lease_until) FROM "
            "dns_queue) - clock_timestamp())))");
  EXPECT_EQ(DnsRows(*b, kDns), std::vector<std::string>{"s1@1"});
  EXPECT_TRUE(DnsRows(*a, kDns).empty()) << "now B holds it";
  a->DnsRecord(kDns, DnsWrite{.claims = {}, .released = {}, .taken = {{"s1", 1}}});
  EXPECT_EQ(b->DnsPendingCount(kDns), 1u) << "A came back too late";
  b->DnsRecord(kDns, DnsWrite{.claims = {}, .released = {}, .taken = {{"s1", 1}}});
  EXPECT_EQ(b->DnsPendingCount(kDns), 0u);

  Batch second = memory.Reports("s2", {{kT0 + 1'000, "192.0.2.2"}});
  memory.Commit(*c, second);
  EXPECT_EQ(DnsRows(*a, kDns), std::vector<std::string>{"s2@1"});
  a.reset();
  EXPECT_EQ(DnsRows(*b, kDns), std::vector<std::string>{"s2@1"}) << "A stopped: at once";

  EXPECT_EQ(b->SetDnsSink(kOtherDns), 2u) << "every stored site, for B's new zone";
  EXPECT_EQ(b->DnsPendingCount(kDns), 1u) << "the old zone's queue kept for its boards";
  Batch third = memory.Reports("s3", {{kT0 + 2'000, "192.0.2.3"}});
  memory.Commit(*c, third);
  EXPECT_EQ(b->DnsPendingCount(kDns), 2u);
  EXPECT_EQ(b->DnsPendingCount(kOtherDns), 3u);
}

// Where boards share the store, a DNS sink that no board has had for a week goes with its
// queue and claims, at a heartbeat of a running board; the sink of a running board stays.
TEST_P(StoreContract, ADnsSinkNoBoardHasHadForAWeekGoesWithItsQueueAndClaims) {
  if (!db().SharedByBoards()) GTEST_SKIP() << "one board per file: its sink is the only one";
  auto a = db().Open({});
  auto b = db().Open({});
  a->SetDnsSink(kDns);
  b->SetDnsSink(kOtherDns);
  Sites memory;
  Batch created = memory.Reports("s", {{kT0, "192.0.2.1"}});
  memory.Commit(*a, created);
  a->DnsRecord(kDns, DnsWrite{.claims = {{"s", "s", kT0, "A 192.0.2.1"}},
                              .released = {},
                              .taken = {}});
  a.reset();
  db().Exec("UPDATE dns_sinks SET claimed = now() - interval '8 days'");
  Batch beat;
  beat.heartbeat = kT0;
  b->Commit(beat);
  EXPECT_EQ(b->DnsPendingCount(kDns), 0u);
  EXPECT_TRUE(b->DnsClaims(kDns, {"s"}).empty());
  EXPECT_EQ(b->DnsPendingCount(kOtherDns), 1u) << "B runs: its sink stays";
  Batch next = memory.Reports("t", {{kT0 + 1'000, "192.0.2.2"}});
  memory.Commit(*b, next);
  EXPECT_EQ(b->DnsPendingCount(kDns), 0u) << "no longer registered";
  EXPECT_EQ(b->DnsPendingCount(kOtherDns), 2u);
}

// One board per file: its sink is the only one. Another sink (another zone) drops the old
// one's queue and claims and gets every site queued; the registered sink stays across
// openings, so a store opened without naming it (a tool that forgets a site) queues for it;
// no sink drops everything, and the next sink is new again.
TEST_P(StoreContract, OneBoardHasOneDnsSink) {
  if (db().SharedByBoards()) GTEST_SKIP() << "shared: see BoardsShareTheDnsQueueByLeases";
  Sites memory;
  {
    auto store = Open();
    for (const std::string site : {"s1", "s2"}) {
      Batch created = memory.Reports(site, {{kT0, "192.0.2.1"}});
      memory.Commit(*store, created);
    }
    EXPECT_EQ(store->SetDnsSink(kDns), 2u);
    store->DnsRecord(kDns, DnsWrite{.claims = {{"s1", "s1", kT0, "A 192.0.2.1"}},
                                    .released = {},
                                    .taken = {}});
    EXPECT_EQ(store->SetDnsSink(kOtherDns), 2u);
    EXPECT_EQ(store->DnsPendingCount(kDns), 0u);
    EXPECT_TRUE(store->DnsClaims(kDns, {"s1"}).empty());
  }
  {
    auto tool = Open();
    EXPECT_TRUE(tool->Forget("s1"));
    EXPECT_EQ(DnsRows(*tool, kOtherDns), (std::vector<std::string>{"s1@2", "s2@1"}));
  }
  auto store = Open();
  EXPECT_EQ(store->SetDnsSink(std::nullopt), 0u);
  EXPECT_EQ(store->DnsPendingCount(kOtherDns), 0u);
  Batch created = memory.Reports("s3", {{kT0 + 1'000, "192.0.2.3"}});
  memory.Commit(*store, created);
  EXPECT_EQ(store->DnsPendingCount(kOtherDns), 0u) << "no sink: nothing queued";
  EXPECT_EQ(store->SetDnsSink(kOtherDns), 2u) << "s2 and s3: new again";
}

// A database from before the DNS queue: once upgraded, turning DNS on queues the sites it
// kept.
TEST_P(StoreContract, AnUpgradedDatabaseQueuesItsSitesForANewDnsSink) {
  Sites memory;
  {
    auto store = Open();
    for (const auto& [site, time] : {std::pair{"second", kT0 + 1'000}, std::pair{"first", kT0}}) {
      Batch created = memory.Reports(site, {{time, "192.0.2.1"}});
      memory.Commit(*store, created);
    }
  }
  db().MakePreviousVersion(kT0);
  auto store = Open();
  EXPECT_EQ(store->SetDnsSink(kDns), 2u);
  EXPECT_EQ(DnsRows(*store, kDns), (std::vector<std::string>{"first@1", "second@1"}));
}

// ---- The engine's choice from the text given with --db.

TEST(OpenStore, PicksTheEngineFromTheText) {
  struct Case {
    const char* label;
    std::string text;
    bool postgres;
  };
  const Case cases[] = {
      {"a relative path", "board.sqlite", false},
      {"an absolute path", "/var/lib/venkoip-board/board.sqlite", false},
      {"a path that names the scheme", "./postgresql://x", false},
      {"postgresql://", "postgresql://board@db1,db2/board?target_session_attrs=read-write", true},
      {"postgres://", "postgres:///board?host=/run/postgresql", true},
      {"a scheme in capitals (libpq knows only lower case)", "POSTGRESQL://db/board", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IsPostgresText(c.text), c.postgres);
  }
  TempDir dir;
  OpenStore(dir.File("board.sqlite"));
  EXPECT_TRUE(test::ReadFile(dir.File("board.sqlite")).starts_with("SQLite format 3"));
  // A URI goes to libpq, not to a file of that name: a socket folder with no server fails
  // at once with libpq's message.
  try {
    OpenStore("postgresql:///board?host=" + dir.path() + "&connect_timeout=2");
    ADD_FAILURE() << "opened a database without a server";
  } catch (const StoreError& error) {
    EXPECT_NE(std::string(error.what()).find("cannot connect to the database"), std::string::npos)
        << error.what();
  }
}

TEST(OpenStore, ShowsTheTextWithoutItsPassword) {
  struct Case {
    const char* label;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"a path", "/var/lib/board:secret@x.sqlite", "/var/lib/board:secret@x.sqlite"},
      {"no password", "postgresql://board@db:5432/board", "postgresql://board@db:5432/board"},
      {"in the user info", "postgresql://board:s3cr%40t@db/board",
       "postgresql://board:***@db/board"},
      {"an @ in the password", "postgres://board:a@b@db1,db2/board",
       "postgres://board:***@db1,db2/board"},
      {"in the query", "postgresql:///board?host=/run&password=secret&sslmode=require",
       "postgresql:///board?host=/run&password=***&sslmode=require"},
      {"last in the query", "postgresql://db/board?password=secret",
       "postgresql://db/board?password=***"},
      {"a host with a port and no user", "postgresql://db:5432/board",
       "postgresql://db:5432/board"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(StoreDisplayText(c.text), c.shown);
  }
}

// ---- What only the SQLite engine does: its file, its schema upgrades, its lock.

// A second, independent look at the file, through SQLite itself.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error ? error : "") << "\n" << sql;
  }
  std::string Text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    std::string text;
    if (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* value = sqlite3_column_text(statement, 0);
      text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    }
    sqlite3_finalize(statement);
    return text;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST(SqliteStore, NewFileIsWalAtTheCurrentVersion) {
  TempDir dir;
  const std::string path = dir.File("board.sqlite");
  OpenSqliteStore(path);
  RawDb raw(path);
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Text("PRAGMA user_version"), std::to_string(SqliteSchemaVersion()));
}

// The layout of schema version 1, as the first boards wrote it.
constexpr const char* kVersion1 = R"sql(
CREATE TABLE sites(id BLOB PRIMARY KEY, first_seen INTEGER NOT NULL,
  last_report INTEGER NOT NULL, address TEXT NOT NULL, interval_min INTEGER NOT NULL,
  reports INTEGER NOT NULL, state TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE reports(site_id BLOB NOT NULL, time INTEGER NOT NULL, address TEXT NOT NULL,
  interval_min INTEGER NOT NULL);
CREATE INDEX reports_by_site ON reports(site_id, time);
CREATE TABLE events(id INTEGER PRIMARY KEY, site_id BLOB NOT NULL, kind TEXT NOT NULL,
  time INTEGER NOT NULL, address TEXT NOT NULL, state TEXT NOT NULL);
CREATE INDEX events_by_site ON events(site_id, id);
PRAGMA user_version = 1;
)sql";

TEST(SqliteStore, MigratesAVersion1FileKeepingItsDataAndFillingTheAddressHistory) {
  TempDir dir;
  const std::string path = dir.File("board.sqlite");
  {
    RawDb raw(path);
    raw.Exec(kVersion1);
    // "old" reported from two addresses, both still in its log; "pruned" has no log left.
    raw.Exec("INSERT INTO sites VALUES(CAST('old' AS BLOB), 1000, 9000, '10.0.0.2', 5, 4, 'up');"
             "INSERT INTO sites VALUES(CAST('pruned' AS BLOB), 500, 700, '10.0.0.9', 1, 2, "
             "'down');"
             "INSERT INTO reports VALUES(CAST('old' AS BLOB), 1000, '10.0.0.1', 5);"
             "INSERT INTO reports VALUES(CAST('old' AS BLOB), 2000, '10.0.0.1', 5);"
             "INSERT INTO reports VALUES(CAST('old' AS BLOB), 8000, '10.0.0.2', 5);"
             "INSERT INTO reports VALUES(CAST('old' AS BLOB), 9000, '10.0.0.2', 5);"
             "INSERT INTO events(site_id, kind, time, address, state) "
             "VALUES(CAST('pruned' AS BLOB), 'down', 800, '10.0.0.9', 'down');");
  }
  auto store = OpenSqliteStore(path);
  EXPECT_EQ(RawDb(path).Text("PRAGMA user_version"), std::to_string(SqliteSchemaVersion()));
  std::vector<Site> sites = store->LoadSites();
  ASSERT_EQ(sites.size(), 2u);
  const Site& old = sites[0].id == "old" ? sites[0] : sites[1];
  const Site& pruned = sites[0].id == "old" ? sites[1] : sites[0];
  EXPECT_EQ(old.reports, 4u);
  ASSERT_EQ(old.addresses.size(), 2u);
  EXPECT_EQ(old.addresses[0].address, "10.0.0.1");
  EXPECT_EQ(old.addresses[0].first_seen, 1000);
  EXPECT_EQ(old.addresses[0].last_seen, 2000);
  EXPECT_EQ(old.addresses[1].address, "10.0.0.2");
  EXPECT_EQ(old.addresses[1].last_seen, 9000);
  ASSERT_EQ(pruned.addresses.size(), 1u);
  EXPECT_EQ(pruned.addresses[0].address, "10.0.0.9");
  EXPECT_EQ(StateName(pruned.state), "down");
  std::vector<Event> events = store->Events("pruned", 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(EventName(events[0].kind), "down");
  EXPECT_EQ(events[0].previous_address, "");
  EXPECT_EQ(store->Reports("old", 0, 10).size(), 4u);
}

TEST(SqliteStore, RefusesAFileItCannotOwn) {
  TempDir dir;
  {
    RawDb newer(dir.File("newer.sqlite"));
    newer.Exec("CREATE TABLE future(x); PRAGMA user_version = 99;");
    RawDb foreign(dir.File("foreign.sqlite"));
    foreign.Exec("CREATE TABLE accounts(name TEXT);");
  }
  test::WriteFile(dir.File("text.sqlite"), std::string(4096, 'x'));
  for (const char* name : {"newer.sqlite", "foreign.sqlite", "text.sqlite"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(OpenSqliteStore(dir.File(name)), StoreError);
  }
  EXPECT_EQ(RawDb(dir.File("foreign.sqlite")).Text("PRAGMA user_version"), "0")
      << "left as it was";
}

TEST(SqliteStore, OneBoardPerDatabase) {
  TempDir dir;
  const std::string path = dir.File("board.sqlite");
  {
    auto store = OpenSqliteStore(path);
    try {
      OpenSqliteStore(path);
      ADD_FAILURE() << "a second store opened the same file";
    } catch (const StoreError& error) {
      EXPECT_NE(std::string(error.what()).find("in use by another running board"),
                std::string::npos)
          << error.what();
    }
  }
  EXPECT_NO_THROW(OpenSqliteStore(path)) << "free again once the first one closed";
}

}  // namespace
}  // namespace venkoip::board
