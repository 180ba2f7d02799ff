// What keeps another site's page from acting on the board through the operator's browser.
// A browser sends the operator's Basic credentials (or reaches the loopback board) with any
// request a foreign page makes it send, so credentials alone prove nothing about who wanted
// the action. An action is a POST (a GET never acts), and:
//
//  - it must come from the board's own origin whenever the browser says where it comes from:
//    `Sec-Fetch-Site`, when sent, must be `same-origin`; otherwise `Origin`, when sent, must be
//    the request's own scheme and Host;
//  - a form (application/x-www-form-urlencoded or multipart/form-data, what a foreign page
//    can post without asking) must also say where it comes from (one of the two headers), and
//    carry the anti-forgery token the board put in its own page: an HMAC of the caller's name
//    under a secret made at start, so a foreign page can neither read nor make it (a restart
//    makes the open pages' tokens stale: reload);
//  - any other body must be JSON (`application/json`): a browser sends that type to another
//    origin only after a preflight (OPTIONS) that the board never grants, so it comes from a
//    program (curl, a script with a token), not from a foreign page.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace venkoip::board {

// Whether the origin headers allow the request (either may be empty: not sent), and whether
// one of them vouched for it.
struct OriginCheck {
  bool allowed;
  bool vouched;
};
OriginCheck CheckOrigin(std::string_view sec_fetch_site, std::string_view origin,
                        std::string_view host, bool tls);

class FormTokens {
 public:
  FormTokens();  // a fresh random secret (OpenSSL's generator)
  std::string For(std::string_view caller) const;
  bool Valid(std::string_view caller, std::string_view token) const;

 private:
  std::array<unsigned char, 32> secret_{};
};

}  // namespace venkoip::board
