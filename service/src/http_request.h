#pragma once
// Composition of the report request: the request target made from the URL text the
// report cycle passes, the request bytes, and the reading of the host text into an IPv4
// address where no lookup is needed. Pure functions, tested from memory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace venkoip::http {

// The request target for a relative URL: every backslash becomes "/", the URL ends before
// its first "#", and bytes that cannot stand in a request line (0x00-0x1F, 0x7F, the
// space and 0x80-0xFF) are percent-encoded as %XX with uppercase hex digits. Every other
// byte goes unchanged, "%", "&" and "=" included, so the report cycle's query reaches
// the server as it was composed.
std::string RequestTarget(std::string_view url);

struct RequestOptions {
  bool server_credentials = false;  // send "Authorization" with the empty credentials
  bool proxy_credentials = false;   // send "Proxy-Authorization" with them
};

// The whole request: request line, Host, Accept, User-Agent and the credential headers
// that apply, each ended by CR LF, then the empty line.
std::string ComposeRequest(std::string_view target, std::string_view host,
                           const RequestOptions& options);

// The address a host text names without a lookup: "LOCALHOST" in any case of letters is
// 127.0.0.1; a numeric IPv4 address in one of the classic forms a.b.c.d, a.b.c, a.b or a
// (decimal parts, the last one filling the remaining bytes) is that address. Nothing
// for any other text. Host byte order.
std::optional<std::uint32_t> AddressWithoutLookup(std::string_view host);

// Whether the host text holds a control character (0x00-0x1F or 0x7F); such a text is
// never looked up and never sent.
bool HasControlCharacter(std::string_view host);

}  // namespace venkoip::http
