/*
 * Builds complete HTTP/1.1 text answers as single strings: the public functions choose status,
 * extra header fields and body, and one shared helper frames them and computes Content-Length from
 * the body.
 */
#include "reception/response.h"

namespace venkoip::board {

namespace {

std::string answer(int status, std::string_view phrase, std::string_view extra_fields,
                   std::string_view body, bool closes) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(phrase) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  // Copied in verbatim, so a non-empty value must end with its own CRLF, as "Allow: GET\r\n" does;
  // without it the next header or the blank line would run into the field.
  out += extra_fields;
  if (closes) out += "Connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace

std::string stored_answer(bool closes) { return answer(200, "OK", "", "ok\n", closes); }

std::string refusal_answer(Reason reason) {
  std::string body = std::string(reason_name(reason)) + ": " + std::string(reason_text(reason)) + "\n";
  return answer(reason_status(reason), reason_phrase(reason),
                reason == Reason::bad_method ? "Allow: GET\r\n" : "", body, true);
}

std::string health_answer(bool can_commit, bool closes) {
  if (can_commit) return answer(200, "OK", "", "ok\n", closes);
  return answer(503, "Service Unavailable", "", "store_failed: the last commit to the store failed\n",
                closes);
}

std::string unavailable_answer() {
  return answer(503, "Service Unavailable", "Retry-After: 60\r\n",
                "store_failed: the report could not be stored; send it again\n", true);
}

}  // namespace venkoip::board
