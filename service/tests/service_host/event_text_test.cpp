// The text an event-log entry carries: whole up to the event log's limit, cut to it beyond,
// so that an overlong message is written shortened instead of being refused and lost.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_source.h"

namespace venkoip {
namespace {

TEST(EventLogText, CutToTheEventLogsLimit) {
  const struct {
    const char* label;
    std::size_t length;
    std::size_t kept;
  } cases[] = {
      {"empty", 0, 0},
      {"short", 40, 40},
      {"one below the limit", 31838, 31838},
      {"at the limit", 31839, 31839},
      {"one above the limit", 31840, 31839},
      {"far above the limit", 100000, 31839},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string text;
    for (std::size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    EXPECT_EQ(EventLogText(text), text.substr(0, c.kept));
  }
}

// Records what reaches the event log.
class RecordingLog : public EventLog {
 public:
  EventSourceHandle OpenSource(const std::string&) override { return 1; }
  bool Report(EventSourceHandle, std::uint16_t, std::uint16_t, std::uint32_t,
              const std::string& text) override {
    texts.push_back(text);
    return true;
  }
  void CloseSource(EventSourceHandle) override {}
  std::vector<std::string> texts;
};

TEST(EventLogText, AnOverlongEntryIsWrittenCut) {
  RecordingLog log;
  EventLogSource source(log, "VenkoIP");
  const std::string overlong = "Service failed on start: " + std::string(40000, 'x');
  source.Write(overlong);
  source.Write("short");
  ASSERT_EQ(log.texts.size(), 2u);
  EXPECT_EQ(log.texts[0], overlong.substr(0, 31839));
  EXPECT_EQ(log.texts[1], "short");
}

}  // namespace
}  // namespace venkoip
