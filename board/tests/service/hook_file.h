// The tests' command hook: a script that appends "ID EVENT SITE_KEY" per event to a file, and
// the reading of that file back.
#pragma once

#include <string>
#include <vector>

#include "board_process.h"

namespace venkoip::board::test {

struct Delivered {
  std::string id;
  std::string event;
  std::string site;  // empty for the board's own events
};

// Writes the hook `name`.sh into `dir`: it takes `pause` seconds (as for sleep(1)), then
// appends its event's line to `lines`. Its path.
std::string WriteHook(const TempDir& dir, const std::string& name, const std::string& lines,
                      const std::string& pause = "0");

std::vector<Delivered> ReadDelivered(const std::string& lines);

}  // namespace venkoip::board::test
