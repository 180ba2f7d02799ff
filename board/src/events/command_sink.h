#pragma once
// --on-event COMMAND: runs COMMAND directly (posix_spawnp: a name without a slash is looked
// up in PATH; never a shell) once per event with
//   argv = { COMMAND, <event>, <site_key> }
// and the board's environment plus VENKOIP_EVENT_ID (the same at every delivery of one
// event), VENKOIP_EVENT, VENKOIP_TIME and the variables its kind carries (events/catalogue.h;
// any inherited variable of the catalogue's names is left out). The identifier goes only as its site_key:
// its bytes may hold a NUL, which no argument or environment string can carry. Standard input is
// /dev/null; output goes where the board's goes; no other descriptor is inherited. The
// event counts as delivered when the command exits 0 within the time limit; past it the
// command is killed and the event counts as failed.

#include <chrono>
#include <string>
#include <vector>

#include "events/sink.h"

namespace venkoip::board {

class CommandSink final : public Sink {
 public:
  explicit CommandSink(std::string command,
                       std::chrono::milliseconds time_limit = std::chrono::seconds(60));
  std::string_view Name() const override { return "command"; }
  bool Deliver(const Event& event, StopFlag& stop) override;

 private:
  std::string command_;
  std::chrono::milliseconds time_limit_;
};

// The argv and the added environment entries ("NAME=value") for an event: pure, shown by the
// tests against what a real child receives.
std::vector<std::string> CommandArguments(const std::string& command, const Event& event);
std::vector<std::string> CommandEnvironment(const Event& event);

}  // namespace venkoip::board
