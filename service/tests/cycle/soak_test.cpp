// A day of service on the simulated clock: a one-minute interval, settings that change, go
// missing and take the wrong type, exchanges that fail in every way the HTTP client can
// fail or outlast the period, and pause, continue, stop and start at random moments, all
// drawn from one seed (printed; VENKOIP_SOAK_SEED picks another).
//
// What the module does is recorded as a trace with times: each cycle's beginning, the
// opening of the settings, each connection and request, each failure. A small model of the
// timer rules, written separately below with no part of the timer or the loop, derives the
// same trace from the same draws; the two must be equal, entry for entry. After every
// cycle no registry key and no connection may be open, and no cycle may begin inside
// another.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cycle/fakes.h"
#include "errors.h"
#include "main.h"
#include "report_request.h"
#include "report_timer.h"
#include "settings.h"

namespace venkoip::test {
namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kDay = 24 * 60 * kMinute;
constexpr std::uint64_t kDefaultSeed = 0x5eed0f1da7;

// splitmix64: the same numbers on every platform and standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // 0 .. n-1
  std::int64_t Below(std::int64_t n) {
    return static_cast<std::int64_t>(Next() % static_cast<std::uint64_t>(n));
  }
  bool Percent(int p) { return Below(100) < p; }
  // A multiple of 500 ms in [from, to].
  std::int64_t Span(std::int64_t from, std::int64_t to) {
    return from + 500 * Below((to - from) / 500 + 1);
  }

 private:
  std::uint64_t state_;
};

// --- The settings: every value a row of a table, with what a cycle reads from it ----------

struct Variant {
  const char* label;
  enum Kind { kText, kExpandText, kDword, kMissing } kind;
  const char* text;
  // What a cycle makes of the value: the text it reads (for "interval", the minutes it
  // converts to), or the failure it raises.
  const char* reads;
  std::optional<std::int32_t> minutes;
  const char* failure;
};

const Variant kSiteIds[] = {
    {"shop12", Variant::kText, "shop12", "shop12", {}, nullptr},
    {"blanks and ampersand", Variant::kText, "site 7&x=%", "site 7&x=%", {}, nullptr},
    {"expandable text", Variant::kExpandText, "north", "north", {}, nullptr},
    {"empty", Variant::kText, "", "", {}, nullptr},
    {"missing", Variant::kMissing, "", "", {}, nullptr},
    {"number", Variant::kDword, "", nullptr, {}, "Invalid data type for 'siteID'"},
};

const Variant kHosts[] = {
    {"name", Variant::kText, "reports.example", "reports.example", {}, nullptr},
    {"address", Variant::kText, "127.0.0.1", "127.0.0.1", {}, nullptr},
    {"empty", Variant::kText, "", "", {}, nullptr},
    {"missing", Variant::kMissing, "", "", {}, nullptr},
    {"number", Variant::kDword, "", nullptr, {}, "Invalid data type for 'host'"},
};

const Variant kIntervals[] = {
    {"1", Variant::kText, "1", nullptr, 1, nullptr},
    {"blank and zero", Variant::kText, " 01", nullptr, 1, nullptr},
    {"expandable 1", Variant::kExpandText, "1", nullptr, 1, nullptr},
    {"2", Variant::kText, "2", nullptr, 2, nullptr},
    {"0", Variant::kText, "0", nullptr, 0, nullptr},
    {"-5", Variant::kText, "-5", nullptr, -5, nullptr},
    {"hex -1", Variant::kText, "$FFFFFFFF", nullptr, -1, nullptr},
    {"beyond the longest period", Variant::kText, "40000", nullptr, 40000, nullptr},
    {"abc", Variant::kText, "abc", nullptr, {}, "'abc' is not a valid integer value"},
    {"empty", Variant::kText, "", nullptr, {}, "'' is not a valid integer value"},
    {"missing", Variant::kMissing, "", nullptr, {}, "'' is not a valid integer value"},
    {"number", Variant::kDword, "", nullptr, {}, "Invalid data type for 'interval'"},
};

// Rows named by the code below: what each value reads as while the key is missing, and the
// interval rows from which on every row fails.
constexpr int kEmptySiteId = 3;
constexpr int kEmptyHost = 2;
constexpr int kEmptyInterval = 9;
constexpr int kFirstFailingInterval = 8;

enum Target { kSiteId, kHost, kInterval, kKey };
const char* const kValueNames[] = {"siteID", "host", "interval"};

const Variant& VariantOf(int target, int index) {
  if (target == kSiteId) return kSiteIds[index];
  if (target == kHost) return kHosts[index];
  return kIntervals[index];
}

struct Settings {
  int value[3] = {0, 0, 0};  // rows of kSiteIds, kHosts, kIntervals
  bool key = true;
};

// --- The exchange: how long each cycle takes, and how it fails ------------------------------

struct ClientFailure {
  const char* label;
  bool at_connect;  // raised by the connect step; otherwise by the request step
  std::function<void()> raise;
};

const std::vector<ClientFailure>& ClientFailures() {
  static const std::vector<ClientFailure> failures = {
      {"host not found", true, [] { throw ESocketError(11001); }},
      {"no resolver", true, [] { throw ESocketError(11002); }},
      {"refused", true, [] { throw ESocketError(10061); }},
      {"connect timed out (system)", true, [] { throw ESocketError(10060); }},
      {"connect timed out", true, [] { throw EConnectTimeout(); }},
      {"no socket", true, [] { throw ESocketAllocation(); }},
      {"already connected", true, [] { throw EAlreadyConnected(); }},
      {"reset", false, [] { throw ESocketError(10054); }},
      {"aborted", false, [] { throw ESocketError(10053); }},
      {"send timed out", false, [] { throw ESocketError(10060); }},
      {"closed", false, [] { throw EConnectionClosed(); }},
      {"line too long", false, [] { throw ELineTooLong(); }},
      {"head too large", false, [] { throw EHeadTooLarge(); }},
      {"read timeout", false, [] { throw EReadTimeout(); }},
      {"undefined situation", false, [] { throw EUndefinedSituation(); }},
      {"404", false, [] { throw EHttpProtocolError("HTTP/1.1 404 Not Found", 404); }},
      {"302", false, [] { throw EHttpProtocolError("HTTP/1.1 302 Found", 302); }},
      {"500", false, [] { throw EHttpProtocolError("HTTP/1.1 500 Internal Server Error", 500); }},
      {"out of memory", false, [] { throw std::bad_alloc(); }},
  };
  return failures;
}

// The n-th cycle of the day, whichever process runs it, takes the n-th plan.
struct CyclePlan {
  std::int64_t read_ms;      // spent opening the settings
  std::int64_t exchange_ms;  // spent in the request step, or in the step that fails
  int failure;               // a row of ClientFailures(), or -1 for a good answer
};

CyclePlan DrawPlan(Random& random) {
  CyclePlan plan{};
  const std::int64_t r = random.Below(10);
  plan.read_ms = r < 7 ? 0 : r < 9 ? 500 : 5 * kSecond;
  const std::int64_t e = random.Below(20);
  if (e < 12) {
    plan.exchange_ms = random.Span(0, 5 * kSecond);
  } else if (e < 17) {
    plan.exchange_ms = random.Span(10 * kSecond, 55 * kSecond);
  } else {
    // Longer than the period, up to the request step's bound of five minutes.
    plan.exchange_ms = random.Span(61 * kSecond, 5 * kMinute);
  }
  plan.failure =
      random.Percent(30)
          ? static_cast<int>(random.Below(static_cast<std::int64_t>(ClientFailures().size())))
          : -1;
  return plan;
}

// --- What the operator and the system do, and when --------------------------------------

struct Action {
  std::int64_t at;
  enum Kind { kStart, kPause, kContinue, kStop, kSetting, kEnd } kind;
  int target = 0;   // kSetting: a Target
  int variant = 0;  // kSetting: a row of the target's table, or for kKey 1 (there) / 0
};

// Every action at its own time on a 500 ms grid, like the cycles' own times, so that an
// action sometimes falls exactly on a tick or on the end of an exchange (the action then
// comes first).
std::vector<Action> DrawActions(Random& random) {
  std::set<std::int64_t> taken;
  std::vector<Action> actions;
  auto add = [&](std::int64_t at, Action action) {
    while (taken.count(at) != 0) at += 500;
    if (at >= kDay) return;
    taken.insert(at);
    action.at = at;
    actions.push_back(action);
  };
  add(0, {0, Action::kStart});
  // The operator: a control every second to half an hour. A pause is mostly followed by
  // a continue and a stop by a start, within seconds to ten minutes; the other continues
  // and starts come at random and are often refused (not paused, already running).
  for (std::int64_t t = random.Span(kSecond, 30 * kMinute); t < kDay;
       t += random.Span(kSecond, 30 * kMinute)) {
    const std::int64_t k = random.Below(100);
    if (k < 35) {
      add(t, {0, Action::kPause});
      if (random.Percent(95)) add(t + random.Span(500, 10 * kMinute), {0, Action::kContinue});
    } else if (k < 50) {
      add(t, {0, Action::kContinue});
    } else if (k < 70) {
      add(t, {0, Action::kStop});
      const std::int64_t restart = t + random.Span(500, 10 * kMinute);
      if (random.Percent(95)) add(restart, {0, Action::kStart});
      if (random.Percent(30)) {
        // The settings break shortly before the restart and are mended a little later, so
        // that the start may fail.
        const std::int64_t failing =
            static_cast<std::int64_t>(std::size(kIntervals)) - kFirstFailingInterval;
        Action fault{0, Action::kSetting, kInterval,
                     kFirstFailingInterval + static_cast<int>(random.Below(failing))};
        if (random.Percent(25)) fault = {0, Action::kSetting, kKey, 0};
        add(restart - random.Span(500, kMinute), fault);
        fault.variant = fault.target == kKey ? 1 : 0;
        add(restart + random.Span(500, 5 * kMinute), fault);
      }
    } else {
      add(t, {0, Action::kStart});
    }
  }
  // Whoever edits the settings: a change every 40 minutes or so. The interval goes back to
  // one minute half the time; a value that makes cycles fail, and a removed key, are mended
  // within seconds to half an hour, and so is most other interval.
  for (std::int64_t t = random.Span(kSecond, 80 * kMinute); t < kDay;
       t += random.Span(kSecond, 80 * kMinute)) {
    const std::int64_t k = random.Below(8);
    Action a{0, Action::kSetting};
    if (k < 2) {
      a.target = kSiteId;
      a.variant = static_cast<int>(random.Below(std::size(kSiteIds)));
    } else if (k < 3) {
      a.target = kHost;
      a.variant = static_cast<int>(random.Below(std::size(kHosts)));
    } else if (k < 7) {
      a.target = kInterval;
      a.variant = random.Percent(50) ? 0 : static_cast<int>(random.Below(std::size(kIntervals)));
    } else {
      a.target = kKey;
      a.variant = 0;
    }
    add(t, a);
    const bool fails = a.target == kKey || VariantOf(a.target, a.variant).failure != nullptr;
    if (fails || (a.target == kInterval && random.Percent(90))) {
      Action mend{0, Action::kSetting, a.target, a.target == kKey ? 1 : 0};
      add(t + random.Span(500, 30 * kMinute), mend);
    }
  }
  std::sort(actions.begin(), actions.end(),
            [](const Action& a, const Action& b) { return a.at < b.at; });
  actions.push_back({kDay + 250, Action::kEnd});
  return actions;
}

// One line of the trace: what happened, and when.
struct Entry {
  std::int64_t at;
  std::string what;
  bool operator==(const Entry& other) const { return at == other.at && what == other.what; }
};

std::string Show(const Entry& e) {
  char time[32];
  std::snprintf(
      time, sizeof time, "%02lld:%02lld:%02lld.%03lld",
      static_cast<long long>(e.at / (60 * kMinute)), static_cast<long long>(e.at / kMinute % 60),
      static_cast<long long>(e.at / kSecond % 60), static_cast<long long>(e.at % kSecond));
  return std::string(time) + "  " + e.what;
}

// The service control manager's view of one process: controls are taken only while it runs
// or is paused (not while the start is pending), a start only once the previous process has
// ended (as an operator who restarts a service waits for its process to go).
enum class Phase { kNotStarted, kStarting, kRunning, kPaused, kStopping, kEnded };

// --- The model --------------------------------------------------------------------------
//
// The timer rules, on their own: turning the timer on starts a full period; a new period
// restarts the count while the timer is on and is only stored while it is off; setting the
// same period changes nothing; the placeholder period of a new process never ticks; a tick
// that falls due while a cycle runs comes once when that cycle ends, and the next one falls
// on the first due time still ahead, in phase. Cycles run one after the other. Actions at
// the same moment as a tick come first.

struct ModelFigures {
  int cycles = 0, start_cycles = 0, requests = 0, failed_exchanges = 0, tick_failures = 0,
      start_failures = 0;
  int late_ticks = 0, cycles_longer_than_period = 0, controls_during_cycle = 0;
  int pauses = 0, continues = 0, stops = 0, starts = 0, refused = 0;
  std::int64_t longest_cycle_ms = 0;
  std::vector<int> failures_raised;  // per row of ClientFailures()
};

class Model {
 public:
  Model(const std::vector<Action>& actions, const std::vector<CyclePlan>& plans)
      : actions_(actions), plans_(plans) {
    figures_.failures_raised.assign(ClientFailures().size(), 0);
  }

  std::vector<Entry> Run() {
    for (;;) {
      const bool ticking =
          (phase_ == Phase::kRunning || phase_ == Phase::kPaused) && !quit_ && enabled_ && period_;
      if (next_ < actions_.size() && (!ticking || actions_[next_].at <= due_)) {
        const Action& a = actions_[next_++];
        now_ = a.at;
        Apply(a);
        continue;
      }
      if (!ticking) break;
      if (due_ < now_) ++figures_.late_ticks;
      now_ = std::max(now_, due_);
      while (due_ <= now_) due_ += *period_;
      Cycle(false);
    }
    return trace_;
  }

  const ModelFigures& Figures() const { return figures_; }

 private:
  void Apply(const Action& a) {
    const bool controllable = phase_ == Phase::kRunning || phase_ == Phase::kPaused;
    switch (a.kind) {
      case Action::kStart:
        if (phase_ != Phase::kNotStarted && phase_ != Phase::kEnded) break;
        ++figures_.starts;
        // A new process: its timer is off with the placeholder period; the start turns it on.
        phase_ = Phase::kStarting;
        quit_ = false;
        period_.reset();
        enabled_ = true;
        Cycle(true);
        return;
      case Action::kPause:
        if (!controllable) break;
        ++figures_.pauses;
        figures_.controls_during_cycle += in_cycle_;
        phase_ = Phase::kPaused;
        enabled_ = false;
        return;
      case Action::kContinue:
        if (!controllable) break;
        ++figures_.continues;
        figures_.controls_during_cycle += in_cycle_;
        phase_ = Phase::kRunning;
        if (!enabled_) {
          enabled_ = true;
          due_ = now_ + *period_;
        }
        return;
      case Action::kStop:
        if (!controllable) break;
        ++figures_.stops;
        figures_.controls_during_cycle += in_cycle_;
        enabled_ = false;
        quit_ = true;
        phase_ = in_cycle_ ? Phase::kStopping : Phase::kEnded;
        return;
      case Action::kSetting:
        if (a.target == kKey) {
          settings_.key = a.variant == 1;
        } else {
          settings_.value[a.target] = a.variant;
        }
        return;
      case Action::kEnd:
        quit_ = true;
        return;
    }
    ++figures_.refused;
  }

  void ApplyUntil(std::int64_t t) {
    while (next_ < actions_.size() && actions_[next_].at <= t) {
      const Action& a = actions_[next_++];
      now_ = a.at;
      Apply(a);
    }
    now_ = t;
  }

  void Trace(std::string what) { trace_.push_back({now_, std::move(what)}); }

  void Cycle(bool start) {
    const std::int64_t began = now_;
    in_cycle_ = true;
    ++figures_.cycles;
    figures_.start_cycles += start;
    Trace(start ? "start" : "tick");
    const CyclePlan& plan = plans_.at(static_cast<std::size_t>(figures_.cycles - 1));
    // A missing key opens nothing, and every value then reads as empty text.
    const bool key = settings_.key;
    if (key) {
      Trace("open");
      ApplyUntil(now_ + plan.read_ms);
    }
    const Variant& site = kSiteIds[key ? settings_.value[kSiteId] : kEmptySiteId];
    const Variant& host = kHosts[key ? settings_.value[kHost] : kEmptyHost];
    const Variant& interval = kIntervals[key ? settings_.value[kInterval] : kEmptyInterval];
    const char* failure = site.failure   ? site.failure
                          : host.failure ? host.failure
                                         : interval.failure;
    if (failure != nullptr) {
      if (start) {
        ++figures_.start_failures;
        Trace(std::string("start failure ") + failure);
        phase_ = Phase::kEnded;
      } else {
        ++figures_.tick_failures;
        Trace(std::string("failure ") + failure);
      }
      EndCycle(began);
      return;
    }
    std::int32_t minutes = *interval.minutes;
    const bool send = minutes > 0;
    if (!send) minutes = 15;
    const std::int64_t period = std::min<std::int64_t>(minutes, 35791) * kMinute;
    if (!period_ || *period_ != period) {
      period_ = period;
      if (enabled_) due_ = now_ + period;
    }
    if (send) {
      Trace(std::string("connect ") + (*host.reads != '\0' ? host.reads : DefaultReportHost));
      const ClientFailure* f =
          plan.failure < 0 ? nullptr : &ClientFailures()[static_cast<std::size_t>(plan.failure)];
      if (f != nullptr && f->at_connect) {
        ++figures_.failures_raised[static_cast<std::size_t>(plan.failure)];
        ++figures_.failed_exchanges;
      } else {
        ++figures_.requests;
        Trace("get /ip/auto.php?siteID=" + std::string(site.reads) +
              "&interval=" + std::to_string(minutes));
        if (f != nullptr) {
          ++figures_.failures_raised[static_cast<std::size_t>(plan.failure)];
          ++figures_.failed_exchanges;
        }
      }
      ApplyUntil(now_ + plan.exchange_ms);
    }
    if (period_ && now_ - began > *period_) ++figures_.cycles_longer_than_period;
    // Running is reported once the start cycle has ended; controls that came before were
    // refused, as while start-pending.
    if (start) phase_ = Phase::kRunning;
    EndCycle(began);
  }

  void EndCycle(std::int64_t began) {
    in_cycle_ = false;
    figures_.longest_cycle_ms = std::max(figures_.longest_cycle_ms, now_ - began);
    if (phase_ == Phase::kStopping) phase_ = Phase::kEnded;
  }

  const std::vector<Action>& actions_;
  const std::vector<CyclePlan>& plans_;
  std::size_t next_ = 0;
  std::int64_t now_ = 0;
  Settings settings_;
  Phase phase_ = Phase::kNotStarted;
  bool quit_ = false;
  bool in_cycle_ = false;
  bool enabled_ = false;
  std::optional<std::int64_t> period_;  // none: the placeholder, which never ticks
  std::int64_t due_ = 0;
  std::vector<Entry> trace_;
  ModelFigures figures_;
};

// --- The module itself, driven through the same day ----------------------------------------

class Day {
 public:
  Day(const std::vector<Action>& actions, const std::vector<CyclePlan>& plans) : plans_(plans) {
    for (const Action& a : actions) clock_.At(a.at, [this, a] { Apply(a); });
    for (int target : {kSiteId, kHost, kInterval}) SetValue(target, 0);
    registry_.OnOpen([this] {
      Trace("open");
      clock_.Advance(plan_.read_ms);
    });
    clock_.on_idle = [this] {
      problems_.push_back("the loop would sleep for ever at " + Show({clock_.NowMs(), ""}));
      done_ = true;
      if (process_ != nullptr) process_->loop.Quit();
    };
  }

  std::vector<Entry> Run() {
    // One process after another, each started by a start action and ended by a stop, a
    // failed start or the end of the day.
    while (!done_) {
      Process process(registry_, journal_, clock_);
      process_ = &process;
      process.client.during = [this](const std::string& step) { Exchange(step); };
      ReportTimer& timer = process.module.Timer1;
      timer.OnTimer = [this, tick = timer.OnTimer] {
        BeginCycle("tick");
        try {
          tick();
        } catch (...) {
          EndCycle();
          throw;
        }
        EndCycle();
      };
      process.loop.Run(timer, [this](const std::string& message) { Trace("failure " + message); });
      if (process.client.SawNesting())
        problems_.push_back("a connection was opened inside another");
      process_ = nullptr;
    }
    return trace_;
  }

  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  struct Process {
    Process(FakeRegistry& registry, Journal& journal, SimulatedClock& clock)
        : client(journal), module(registry, client, clock), loop(clock) {}
    FakeClient client;
    TVenkoIP module;
    MainLoop loop;
    Phase phase = Phase::kNotStarted;
  };

  void Trace(std::string what) { trace_.push_back({clock_.NowMs(), std::move(what)}); }

  void SetValue(int target, int index) {
    const Variant& v = VariantOf(target, index);
    const char* name = kValueNames[target];
    switch (v.kind) {
      case Variant::kText:
        registry_.SetText(name, v.text);
        break;
      case Variant::kExpandText:
        registry_.SetTyped(name, kRegExpandSz, std::string(v.text) + '\0');
        break;
      case Variant::kDword:
        registry_.SetTyped(name, kRegDword, std::string("\x05\0\0\0", 4));
        break;
      case Variant::kMissing:
        registry_.Remove(name);
        break;
    }
  }

  void Apply(const Action& a) {
    Process* p = process_;
    if (p == nullptr) return;
    const bool controllable = p->phase == Phase::kRunning || p->phase == Phase::kPaused;
    bool flag = true;
    switch (a.kind) {
      case Action::kStart:
        if (p->phase != Phase::kNotStarted) return;
        p->phase = Phase::kStarting;
        BeginCycle("start");
        try {
          p->module.ServiceStart(flag);
          p->phase = Phase::kRunning;
        } catch (const Exception& e) {
          // The start failed: the service reports stopped and the program ends.
          Trace("start failure " + e.Message());
          p->phase = Phase::kEnded;
          p->loop.Quit();
        }
        EndCycle();
        return;
      case Action::kPause:
        if (!controllable) return;
        p->module.ServicePause(flag);
        p->phase = Phase::kPaused;
        return;
      case Action::kContinue:
        if (!controllable) return;
        p->module.ServiceContinue(flag);
        p->phase = Phase::kRunning;
        return;
      case Action::kStop:
        // Stopped is reported at once; the program ends once a running cycle has ended.
        if (!controllable) return;
        p->module.ServiceStop(flag);
        p->phase = Phase::kStopping;
        p->loop.Quit();
        return;
      case Action::kSetting:
        if (a.target == kKey) {
          registry_.SetKeyExists(a.variant == 1);
        } else {
          SetValue(a.target, a.variant);
        }
        return;
      case Action::kEnd:
        done_ = true;
        p->loop.Quit();
        return;
    }
  }

  void BeginCycle(const char* kind) {
    if (in_cycle_)
      problems_.push_back("a cycle began inside another at " + Show({clock_.NowMs(), ""}));
    in_cycle_ = true;
    plan_ = plans_.at(cycles_++);
    journal_.Clear();
    Trace(kind);
  }

  // After every cycle, failed or not: every key that was opened is closed again, and the
  // client holds no connection.
  void EndCycle() {
    in_cycle_ = false;
    const std::string at = Show({clock_.NowMs(), ""});
    if (registry_.Opens() != registry_.Closes()) {
      problems_.push_back("registry keys open after the cycle ending at " + at + ": " +
                          std::to_string(registry_.Opens() - registry_.Closes()));
    }
    if (process_->client.Connected())
      problems_.push_back("a connection open after the cycle ending at " + at);
  }

  void Exchange(const std::string& step) {
    const ClientFailure* failure =
        plan_.failure < 0 ? nullptr : &ClientFailures()[static_cast<std::size_t>(plan_.failure)];
    if (step == "Connect") {
      Trace("connect " + process_->client.Host());
      if (failure != nullptr && failure->at_connect) {
        clock_.Advance(plan_.exchange_ms);
        failure->raise();
      }
    } else if (step == "Get") {
      const std::vector<std::string> entries = journal_.Entries();
      Trace("get " + entries.back().substr(4));  // the journal's "Get URL"
      clock_.Advance(plan_.exchange_ms);
      if (failure != nullptr) failure->raise();
    }
  }

  const std::vector<CyclePlan>& plans_;
  Journal journal_;
  FakeRegistry registry_{journal_};
  SimulatedClock clock_;
  Process* process_ = nullptr;
  bool done_ = false;
  bool in_cycle_ = false;
  std::size_t cycles_ = 0;
  CyclePlan plan_{};
  std::vector<Entry> trace_;
  std::vector<std::string> problems_;
};

std::uint64_t Seed() {
  const char* text = std::getenv("VENKOIP_SOAK_SEED");
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : kDefaultSeed;
}

TEST(SoakTest, ADayOfOneMinuteReportsWithFaultsFollowsTheTimerRules) {
  const std::uint64_t seed = Seed();
  std::printf("soak seed 0x%llx (VENKOIP_SOAK_SEED=0x%llx repeats this day)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  Random random(seed);
  const std::vector<Action> actions = DrawActions(random);
  std::vector<CyclePlan> plans;
  for (int i = 0; i < 4000; ++i) plans.push_back(DrawPlan(random));

  Model model(actions, plans);
  const std::vector<Entry> expected = model.Run();
  Day day(actions, plans);
  const std::vector<Entry> actual = day.Run();

  EXPECT_TRUE(day.Problems().empty())
      << day.Problems().size() << " problems, the first: " << day.Problems()[0];
  std::size_t same = 0;
  while (same < expected.size() && same < actual.size() && expected[same] == actual[same]) ++same;
  if (same != expected.size() || same != actual.size()) {
    std::string context;
    for (std::size_t i = same >= 8 ? same - 8 : 0; i < same; ++i)
      context += "    " + Show(actual[i]) + "\n";
    ADD_FAILURE() << "the module and the model part at entry " << same << " of " << expected.size()
                  << "\n"
                  << "  agreed up to:\n"
                  << context
                  << "  model:  " << (same < expected.size() ? Show(expected[same]) : "(ends)")
                  << "\n"
                  << "  module: " << (same < actual.size() ? Show(actual[same]) : "(ends)");
  }

  // The day must have been hostile in every intended way, or agreement proves little.
  const ModelFigures& f = model.Figures();
  std::printf(
      "soak day: %d cycles (%d start cycles), %d requests, %d failed exchanges, %d failed tick "
      "cycles, %d failed "
      "starts, %d late ticks, %d cycles longer than the period (longest %lld s), %d pauses, %d "
      "continues, %d stops, "
      "%d starts, %d refused controls, %d controls during a cycle\n",
      f.cycles, f.start_cycles, f.requests, f.failed_exchanges, f.tick_failures, f.start_failures,
      f.late_ticks, f.cycles_longer_than_period,
      static_cast<long long>(f.longest_cycle_ms / kSecond), f.pauses, f.continues, f.stops,
      f.starts, f.refused, f.controls_during_cycle);
  EXPECT_GT(f.requests, 300);
  EXPECT_GT(f.tick_failures, 0);
  EXPECT_GT(f.start_failures, 0);
  EXPECT_GT(f.late_ticks, 0);
  EXPECT_GT(f.cycles_longer_than_period, 0);
  EXPECT_GT(f.controls_during_cycle, 0);
  EXPECT_GT(f.refused, 0);
  EXPECT_GT(f.stops, 3);
  EXPECT_GT(f.pauses, 3);
  for (std::size_t i = 0; i < ClientFailures().size(); ++i) {
    EXPECT_GT(f.failures_raised[i], 0) << "no exchange failed with " << ClientFailures()[i].label;
  }
}

}  // namespace
}  // namespace venkoip::test
