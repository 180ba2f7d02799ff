// "venkoip-board --check-dns-config FILE [--db PATH]": reads the DNS publishing's file and its
// key as a running board would (LoadDnsSetup: the same messages, the server looked up the
// same way), prints what it understood, and the names and records that the first sites of
// the store would be published with. It sends nothing to the server.
#pragma once

#include <cstddef>

#include "program/options.h"

namespace venkoip::board {

// How many of the store's sites the check shows, by first report (a name belongs to the
// site that reported first among all those whose identifiers give it).
inline constexpr std::size_t kCheckedSites = 10;

// The command: 0 when the file and its key are good (whether or not the store's sites could
// be read: a running board holds a SQLite file); throws std::runtime_error naming the file
// at fault otherwise (main prints it and exits 1).
int CheckDnsConfig(const Options& options);

}  // namespace venkoip::board
