/*
 * Writes a shell hook that appends one line per run to a file, and parses that file back into
 * deliveries in written order.
 */
#include "hook_file.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace venkoip::board::test {

std::string WriteHook(const TempDir& dir, const std::string& name, const std::string& lines,
                      const std::string& pause) {
  const std::string path = dir.path() + "/" + name + ".sh";
  {
    // The inner block closes the stream, so the script is fully written before its path is
    // returned.
    std::ofstream script(path);
    script << "#!/bin/sh\n";
    if (pause != "0") script << "sleep " << pause << "\n";
    script << "echo \"$VENKOIP_EVENT_ID $1 $2\" >> '" << lines << "'\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

// A file no hook has created yet gives an empty list.
std::vector<Delivered> ReadDelivered(const std::string& lines) {
  std::vector<Delivered> delivered;
  std::ifstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Delivered d;
    fields >> d.id >> d.event >> d.site;  // a board event has no site key
    delivered.push_back(d);
  }
  return delivered;
}

}  // namespace venkoip::board::test
