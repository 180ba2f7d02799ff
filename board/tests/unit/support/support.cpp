#include "support/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace venkoip::board::test {

std::chrono::milliseconds Generous(int seconds) {
  const char* text = std::getenv("VENKOIP_TEST_TIME_SCALE");
  double scale = text != nullptr ? std::atof(text) : 1.0;
  if (!(scale > 0)) scale = 1.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 * scale));
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") +
                        "/venkoip-board-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

TimeMs ManualClock::NowMs() {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_;
}

std::int64_t ManualClock::SteadyMs() {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_ - wall_offset_;
}

void ManualClock::StepWall(std::int64_t delta_ms) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    wall_offset_ += delta_ms;
  }
  Set(NowMs() + delta_ms);
}

void ManualClock::Set(TimeMs now) {
  // The sleeper's mutex and condition variable belong to the object that sleeps and outlive
  // the sleep; the Sleeper record itself is on the sleeper's stack and may be gone by the
  // time they are used, so only the two pointers are copied.
  std::vector<std::pair<std::mutex*, std::condition_variable*>> due;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ = now;
    for (Sleeper* s : sleepers_) {
      if (s->deadline && *s->deadline <= now_) due.emplace_back(s->mutex, s->wake);
    }
  }
  // Taking the sleeper's own mutex before notifying: a sleeper that has registered holds
  // that mutex until it blocks, so the notification cannot fall between the two.
  for (auto& [mutex, wake] : due) {
    std::lock_guard<std::mutex> guard(*mutex);
    wake->notify_all();
  }
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            std::optional<TimeMs> deadline_ms) {
  Sleeper self{lock.mutex(), &wake, deadline_ms};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (deadline_ms && now_ >= *deadline_ms) return;
    sleepers_.push_back(&self);
    ++sleeps_;
    last_deadline_ = deadline_ms;
    changed_.notify_all();
  }
  wake.wait(lock);
  std::lock_guard<std::mutex> guard(mutex_);
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &self));
}

std::uint64_t ManualClock::Sleeps() {
  std::lock_guard<std::mutex> guard(mutex_);
  return sleeps_;
}

ManualClock::Sleep ManualClock::AwaitSleepAfter(std::uint64_t sleeps) {
  std::unique_lock<std::mutex> lock(mutex_);
  Sleep sleep;
  sleep.found = changed_.wait_for(lock, Generous(), [&] { return sleeps_ > sleeps; });
  sleep.deadline = last_deadline_;
  return sleep;
}

bool ManualClock::AwaitSleeper(std::optional<TimeMs> deadline_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, Generous(), [&] {
    return std::any_of(sleepers_.begin(), sleepers_.end(),
                       [&](const Sleeper* s) { return s->deadline == deadline_ms; });
  });
}

}  // namespace venkoip::board::test
