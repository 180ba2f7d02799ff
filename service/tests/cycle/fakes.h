#pragma once
// Fakes for the report cycle's tests: a registry and an HTTP client that write every call
// into one shared journal, a simulated clock that runs a whole schedule on one thread, and a
// manual clock whose time a test moves while real threads sleep on it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "platform/registry.h"
#include "report_client.h"

namespace venkoip::test {

// Real-time limit for waiting on an event in a test that uses real threads; generous, and
// scaled by VENKOIP_TEST_TIME_SCALE for slow machines.
std::chrono::milliseconds Generous(int seconds = 30);

// Polls pred until it holds or Generous() has passed; returns whether it held.
bool Eventually(const std::function<bool()>& pred);

// The calls made by one or more cycles, in order, from any thread.
class Journal {
 public:
  void Add(const std::string& entry);
  std::vector<std::string> Entries() const;
  void Clear();
  // Whether any entry begins with prefix.
  bool Contains(const std::string& prefix) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// The settings key with its three values. Journals "open", "read NAME" (once per reading of
// a value, however many queries it takes) and "close".
class FakeRegistry : public Registry {
 public:
  explicit FakeRegistry(Journal& journal) : journal_(journal) {}

  void SetText(const std::string& name, const std::string& text);  // REG_SZ with its zero
  void SetTyped(const std::string& name, std::uint32_t type, const std::string& data);
  void Remove(const std::string& name);
  void SetKeyExists(bool exists);
  // The query with a data buffer fails for this value (its size query succeeds).
  void FailDataQuery(const std::string& name);
  // Runs inside every successful OpenKey: lets a schedule test spend time reading settings.
  void OnOpen(std::function<void()> hook);

  int Opens() const;
  int Closes() const;

  long OpenKey(const std::string& path, std::uint32_t access, RegistryKey* key) override;
  long QueryValue(RegistryKey key, const std::string& name, std::uint32_t* type, char* data,
                  std::uint32_t* size) override;
  long CloseKey(RegistryKey key) override;

 private:
  struct Value {
    std::uint32_t type;
    std::string data;
  };
  Journal& journal_;
  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;
  std::set<std::string> failing_;
  bool key_exists_ = true;
  int opens_ = 0;
  int closes_ = 0;
  std::function<void()> on_open_;
};

// IdHTTP1's stand-in. Journals "SetHost H", "Connect T", "Get URL" and "Disconnect"; `during`
// runs inside each of them (after the journal entry) and may throw to fail that step.
class FakeClient : public ReportClient {
 public:
  explicit FakeClient(Journal& journal) : journal_(journal) {}

  std::function<void(const std::string& step)> during;

  std::string Host() const;
  bool Connected() const;
  // Connect called while a connection was open: a cycle inside another.
  bool SawNesting() const;

  void SetHost(const std::string& host) override;
  void Connect(int timeout_ms = -1) override;
  void Get(const std::string& url) override;
  void Disconnect() noexcept override;

 private:
  void During(const std::string& step);
  Journal& journal_;
  mutable std::mutex mutex_;
  std::string host_;
  bool connected_ = false;
  bool nested_ = false;
};

// Runs a schedule on one thread without sleeping. Actions stand for what other threads do
// at given times; a wait jumps to the next action or to its deadline, whichever comes first.
class SimulatedClock : public Clock {
 public:
  struct Wait {
    std::int64_t at;
    std::optional<std::int64_t> deadline;
  };

  std::int64_t NowMs() override { return now_; }
  // Schedules an action at time at_ms (actions at the same time run in the order given).
  void At(std::int64_t at_ms, std::function<void()> action);
  // Lets ms pass on the calling thread, running the actions that fall due meanwhile.
  void Advance(std::int64_t ms);
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 std::optional<std::int64_t> deadline_ms) override;

  const std::vector<Wait>& Waits() const { return waits_; }
  // Runs when a wait has no deadline and no action is left, i.e. the loop would block for
  // ever; a test sets it to end the loop (and may count it as a failure).
  std::function<void()> on_idle;

 private:
  std::int64_t now_ = 0;
  std::multimap<std::int64_t, std::function<void()>> actions_;
  std::vector<Wait> waits_;
};

// Time moves only when the test says so; sleepers block for real until then.
class ManualClock : public Clock {
 public:
  std::int64_t NowMs() override;
  void Advance(std::int64_t ms);
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 std::optional<std::int64_t> deadline_ms) override;
  // Blocks until some thread sleeps in WaitUntil with exactly this deadline (none: an
  // untimed sleep); false when Generous() passes first.
  bool AwaitSleeper(std::optional<std::int64_t> deadline_ms);

 private:
  struct Sleeper {
    std::mutex* mutex;
    std::condition_variable* wake;
    std::optional<std::int64_t> deadline;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t now_ = 0;
  std::vector<Sleeper*> sleepers_;
};

// A one-way signal between threads.
class Event {
 public:
  void Set();
  bool IsSet();
  // False when Generous() passes first.
  bool Await();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace venkoip::test
