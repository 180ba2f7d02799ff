#pragma once
// A board's identity in a store: made at random when the store opens, so two boards (or two
// runs of one board) never share one; it names the board's outbox leases and heartbeat.

#include <random>
#include <string>

namespace venkoip::board {

// 16 bytes from the system's random source (std::random_device reads it), in hex.
inline std::string NewBoardId() {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device source;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    const unsigned int bits = source();
    for (int shift = 28; shift >= 0; shift -= 4) id.push_back(kDigits[(bits >> shift) & 15]);
  }
  return id;
}

}  // namespace venkoip::board
