// The board's one privilege, CAP_NET_BIND_SERVICE (port 80 without root), is needed only to
// bind its listeners. Once they are bound it is given up, so that neither the board nor the
// hook commands it runs hold any capability.
#pragma once

#include <stdexcept>

namespace venkoip::board {

// The capabilities could not be given up; the text says which step failed and why.
class CapabilityDropError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Empties the ambient, inheritable, permitted and effective capability sets of every thread
// of the process, so that no thread keeps one and no command started afterwards gets one.
// Capabilities belong to each thread: the calling thread drops its own, and asks each thread
// already running to drop its own, by a signal (SIGRTMIN + 1, whose handler stays
// installed); then it checks that none holds any. When the process runs as root it also
// sets the secure bits that keep root from regaining capabilities at the next execve, so a
// hook run by a root board has none either. A process that holds no capability has nothing
// to give up and returns at once. Throws CapabilityDropError when a step fails.
void DropCapabilities();

}  // namespace venkoip::board
