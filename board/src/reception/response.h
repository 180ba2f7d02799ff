// The few answers the report listener gives, as complete bytes. Tiny and fixed, so each is
// sent with one system call into an empty socket buffer.
#pragma once

#include <string>

#include "reception/reason.h"

namespace venkoip::board {

// 200 with a three-byte body; "Connection: close" when the connection ends after it.
std::string stored_answer(bool closes);
// The refusal's status with "<reason>: <text>" as the body; always ends the connection.
std::string refusal_answer(Reason reason);
// The health check's answer: 200 "ok" while the board can commit to its store, 503 with a
// line saying why while it cannot; "Connection: close" when the connection ends after it.
std::string health_answer(bool can_commit, bool closes);
// 503: the report was valid but the store could not keep it; the client reports again.
std::string unavailable_answer();

}  // namespace venkoip::board
