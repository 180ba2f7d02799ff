// "venkoip-board token add|list|remove": the API tokens kept in the board's database.
#pragma once

#include "program/options.h"

namespace venkoip::board {

// Runs the command on the database of `options.db`; the exit code (0 done, 1 refused or
// failed). A new token is printed on stdout, everything else on stderr.
int RunTokenCommand(const Options& options);

}  // namespace venkoip::board
