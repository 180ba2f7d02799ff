#pragma once
// The hostile report servers that every host of the client meets: the client in-process
// (with its bounds shortened, so that silences are proven in seconds) and the reporter's
// programs, which meet the rows that end without waiting out a bound.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/report_server.h"

namespace venkoip::test {

struct HostileRow {
  const char* label;
  Script script;
  std::string failure;  // the exact message; "" for success
  // Wine ends a connection that the peer resets in an orderly way: the client sees the end
  // of the data where Windows and Linux report 10054. Rows whose outcome follows from
  // that give the outcome under Wine here.
  std::optional<std::string> failure_under_wine;
  std::string body;       // the body the client took, urgent bytes never among it
  int ends_at_ms;         // when the exchange must end: at once (0), the silence or step bound
  std::size_t site_bytes; // length of the site identifier
};

// The rows, for a client whose silence limit is silence_ms and whose request step ends
// within deadline_ms; a hostile server keeps up its behaviour for patience_ms at most.
inline std::vector<HostileRow> HostileRows(int silence_ms, int deadline_ms, int patience) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  const std::string reset_failure = "Socket Error # 10054\r\nConnection reset by peer.";
  // Larger than every socket buffer between the client and a peer that never reads.
  const std::size_t huge_site = 16u << 20;
  return {
      // An urgent byte is never data, and never makes the client's wait return: a silence
      // after it is a silence, and the bytes around it are the answer.
      {"urgent byte before the status line, then a silence",
       {Step::ReadRequest(), Step::SendUrgent('!'), Step::Wait(2 * silence_ms),
        Step::Send(head + "body"), Step::AwaitClose(patience)},
       "Read Timeout", std::nullopt, "", silence_ms, 1},
      {"urgent byte inside the head, then a silence",
       {Step::ReadRequest(), Step::Send("HTTP/1.1 200 OK\r\n"), Step::SendUrgent('!'),
        Step::Wait(2 * silence_ms), Step::Send("Content-Length: 4\r\n\r\nbody"),
        Step::AwaitClose(patience)},
       "Read Timeout", std::nullopt, "", silence_ms, 1},
      {"urgent byte inside the body, then a silence",
       {Step::ReadRequest(), Step::Send(head + "bo"), Step::SendUrgent('!'), Step::Wait(2 * silence_ms),
        Step::Send("dy"), Step::AwaitClose(patience)},
       "Read Timeout", std::nullopt, "bo", silence_ms, 1},
      {"urgent byte inside the body, the rest at once",
       {Step::ReadRequest(), Step::Send(head + "bo"), Step::SendUrgent('!'), Step::Send("dy"),
        Step::AwaitClose(patience)},
       "", std::nullopt, "body", 0, 1},
      {"urgent byte and nothing more",
       {Step::ReadRequest(), Step::SendUrgent('!'), Step::AwaitClose(patience)}, "Read Timeout",
       std::nullopt, "", silence_ms, 1},
      {"peer never reads a request larger than the socket buffers", {Step::Hold(patience)},
       "Socket Error # 10060\r\nConnection timed out.", std::nullopt, "", deadline_ms, huge_site},
      {"slow reader of a request larger than the socket buffers", {Step::ReadSlowly(50)},
       "Socket Error # 10060\r\nConnection timed out.", std::nullopt, "", deadline_ms, huge_site},
      {"reset before the answer", {Step::ReadRequest(), Step::Reset()}, reset_failure,
       "Connection Closed Gracefully.", "", 0, 1},
      {"reset inside the head",
       {Step::ReadRequest(), Step::Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n"), Step::Reset()},
       reset_failure, "Undefined situation", "", 0, 1},
      {"reset inside the body", {Step::ReadRequest(), Step::Send(head + "bo"), Step::Reset()},
       reset_failure, "", "bo", 0, 1},
      {"slow accept within the silence limit",
       {Step::SlowAccept(silence_ms / 2), Step::ReadRequest(), Step::Send(head + "body"),
        Step::AwaitClose(patience)}, "", std::nullopt, "body", silence_ms / 2, 1},
      {"slow accept past the silence limit",
       {Step::SlowAccept(silence_ms + 200), Step::ReadRequest(), Step::Send(head + "body"),
        Step::AwaitClose(patience)}, "Read Timeout", std::nullopt, "", silence_ms, 1},
      {"answer before the request",
       {Step::Send(head + "body"), Step::ReadRequest(), Step::AwaitClose(patience)}, "",
       std::nullopt, "body", 0, 1},
  };
}

}  // namespace venkoip::test
