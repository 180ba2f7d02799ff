#include "main.h"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "settings.h"

namespace venkoip {

namespace {

// 35791 minutes is the longest interval whose period fits a signed 32-bit count of
// milliseconds. Longer intervals are our choice to make: their period is held at this
// bound rather than wrapping around in 32 bits (which above 71582 minutes would give a
// short or zero period), while the report still names the interval as configured, so the
// server sees the setting that was made.
constexpr std::int32_t kLongestIntervalMinutes = 35791;
constexpr std::uint32_t kMsPerMinute = 60000;

std::uint32_t PeriodMs(std::int32_t minutes) {
  if (minutes > kLongestIntervalMinutes) return kLongestIntervalMinutes * kMsPerMinute;
  return static_cast<std::uint32_t>(minutes) * kMsPerMinute;
}

}  // namespace

TVenkoIP::TVenkoIP(Registry& registry, ReportClient& http, Clock& clock)
    : Timer1(clock, 1), IdHTTP1(http), registry_(registry) {
  Timer1.OnTimer = [this] { Timer1Timer(); };
}

void TVenkoIP::SendReport() {
  std::string host;
  std::string url;
  FInterval = 0;
  bool send = true;
  FSent = false;
  FFailure.clear();

  std::unique_ptr<SettingsStore> settings = OpenSettings(registry_);
  try {
    FSiteID = ReadSetting(*settings, "siteID");
    host = ReadSetting(*settings, "host");
    if (host.empty()) host = DefaultReportHost;
    // The client takes the host before the interval is read, so a cycle that fails on the
    // interval has already moved the client to the new host.
    IdHTTP1.SetHost(host);
    FInterval = ParseInterval(ReadSetting(*settings, "interval"));
  } catch (...) {
    CloseSettings(std::move(settings));
    throw;
  }
  CloseSettings(std::move(settings));

  // An interval of 0 or less sends nothing now and reads the settings again in 15 minutes.
  if (FInterval <= 0) {
    FInterval = 15;
    send = false;
  }
  Timer1.SetInterval(PeriodMs(FInterval));

  // The site identifier goes in as read; the client encodes what cannot stand in a request
  // line when it writes the request.
  url = "/ip/auto.php?siteID=" + FSiteID + "&interval=" + std::to_string(FInterval);

  if (send) {
    FSent = true;
    try {
      IdHTTP1.Connect(-1);
      IdHTTP1.Get(url);
    } catch (const std::exception& e) {
      // A failed exchange leaves no trace: the period is set, so the next cycle comes on
      // time and tries afresh over a new connection.
      FFailure = e.what();
    }
    IdHTTP1.Disconnect();
  }
}

void TVenkoIP::Timer1Timer() { SendReport(); }

void TVenkoIP::ServiceStart(bool& Started) {
  Started = true;
  // Holding the cycle lock from before the timer is turned on until the start cycle has
  // ended keeps any tick of the loop behind the start cycle; the timer itself gives none
  // before the start cycle has set the period.
  std::lock_guard<CycleLock> cycle(Timer1.Cycles());
  Timer1.SetEnabled(true);
  SendReport();
}

void TVenkoIP::ServiceStop(bool& Stopped) {
  Stopped = true;
  Timer1.SetEnabled(false);
}

void TVenkoIP::ServicePause(bool& Paused) {
  Paused = true;
  Timer1.SetEnabled(false);
}

void TVenkoIP::ServiceContinue(bool& Continued) {
  Continued = true;
  Timer1.SetEnabled(true);
}

}  // namespace venkoip
