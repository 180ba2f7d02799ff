/*
 * Gives UnderWine() its constant answer, false, for the POSIX build.
 */
#include "support/report_server.h"

namespace venkoip::test {

bool UnderWine() { return false; }

}  // namespace venkoip::test
