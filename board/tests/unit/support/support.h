#pragma once
// What the board's unit tests share: generous time limits, a private temporary directory,
// and a manual clock whose sleepers wake only when their deadline is reached.

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "schedule/clock.h"

namespace venkoip::board::test {

// A time limit that only a broken program reaches, scaled by VENKOIP_TEST_TIME_SCALE.
std::chrono::milliseconds Generous(int seconds = 20);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, int mode = 0644);

// A clock moved only by the test. A thread sleeping in WaitUntil is woken when Set reaches
// its deadline, and by nothing else the clock does, so a test counts only the wake-ups the
// code under test asks for.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimeMs start) : now_(start) {}
  TimeMs NowMs() override;
  std::int64_t SteadyMs() override;
  // Moves both clocks by the same span (time passing); forward only.
  void Set(TimeMs now);
  // Moves the wall clock alone, as an operator or a time daemon stepping it would.
  void StepWall(std::int64_t delta_ms);
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                 std::optional<TimeMs> deadline_ms) override;
  // Blocks until a thread sleeps with exactly this deadline (nullopt: an untimed sleep);
  // false when Generous() passes first.
  bool AwaitSleeper(std::optional<TimeMs> deadline_ms);
  // How many sleeps have begun so far.
  std::uint64_t Sleeps();
  // Blocks until a sleep begins after the first `sleeps` ones, and gives its deadline (so a
  // test knows the sleeper has done everything it was woken for); false in `found` when
  // Generous() passes first.
  struct Sleep {
    bool found = false;
    std::optional<TimeMs> deadline;
  };
  Sleep AwaitSleepAfter(std::uint64_t sleeps);

 private:
  struct Sleeper {
    std::mutex* mutex;
    std::condition_variable* wake;
    std::optional<TimeMs> deadline;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  TimeMs now_;
  std::int64_t wall_offset_ = 0;  // NowMs() - SteadyMs()'s origin, moved by StepWall
  std::vector<Sleeper*> sleepers_;
  std::uint64_t sleeps_ = 0;
  std::optional<TimeMs> last_deadline_;
};

}  // namespace venkoip::board::test
