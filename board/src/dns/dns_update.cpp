/*
 * Sends one signed DNS UPDATE over TCP and turns the result into an UpdateOutcome. SendUpdate
 * builds the message, signs it, writes it behind a two-byte length, reads the answer in the same
 * framing, and checks that answer's id, response code and signature. A message that cannot be made
 * is kInvalid. One deadline, fixed at the start, covers connecting, sending and reading together,
 * and Socket remembers whether the deadline ended a step, which separates kNoAnswer from kNetwork.
 */
#include "dns/dns_update.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace venkoip::board {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = UpdateOutcome::Kind;

// Seconds of difference between the board's clock and the server's that the signature allows.
constexpr std::uint16_t kFudge = 300;
// The longest answer taken (TCP's length field allows 64 KiB).
constexpr std::size_t kMaxAnswer = 65535;

// ldns_pkt_free releases the packet with the records pushed into it, so early returns need no
// cleanup of their own.
struct PacketFree {
  void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};
using Packet = std::unique_ptr<ldns_pkt, PacketFree>;

// The argument order differs from the struct's: UpdateOutcome takes the code before the detail,
// while here the code comes last so that it can be left out.
UpdateOutcome Fail(Kind kind, std::string detail, std::string rcode = "") {
  return UpdateOutcome{kind, std::move(rcode), std::move(detail)};
}

// Makes a record without data, owned by the caller until it is pushed into a packet. Null means
// that the owner is no DNS name; the name is made before the record, so that case leaves nothing
// to free.
ldns_rr* Record(const std::string& owner, ldns_rr_type type, ldns_rr_class klass,
                std::uint32_t ttl) {
  ldns_rdf* name = ldns_dname_new_frm_str(owner.c_str());
  if (name == nullptr) return nullptr;
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_owner(rr, name);
  ldns_rr_set_type(rr, type);
  ldns_rr_set_class(rr, klass);
  ldns_rr_set_ttl(rr, ttl);
  return rr;
}

// The unsigned UPDATE: the zone, then per name the deletion of its three sets and the
// desired records. Nothing when a name or record cannot be made (why in `why`).
Packet BuildUpdate(const DnsTarget& target, const std::vector<DnsName>& names, std::string& why) {
  Packet packet(ldns_pkt_new());
  ldns_pkt_set_opcode(packet.get(), LDNS_PACKET_UPDATE);
  ldns_pkt_set_random_id(packet.get());
  // An UPDATE names its zone in the question section, as a single SOA entry.
  ldns_rr* zone = Record(target.zone, LDNS_RR_TYPE_SOA, LDNS_RR_CLASS_IN, 0);
  if (zone == nullptr) {
    why = "the zone \"" + target.zone + "\" is no DNS name";
    return nullptr;
  }
  ldns_rr_set_question(zone, true);
  ldns_pkt_push_rr(packet.get(), LDNS_SECTION_QUESTION, zone);
  for (const DnsName& name : names) {
    const std::string owner = name.label + "." + target.zone;
    // The authority section is where an UPDATE carries its changes. The server applies them in
    // order, so the deletions must be pushed before the additions; a name with no addresses and no
    // text just loses its three sets.
    auto push = [&](ldns_rr* rr) -> bool {
      if (rr != nullptr) ldns_pkt_push_rr(packet.get(), LDNS_SECTION_AUTHORITY, rr);
      return rr != nullptr;
    };
    // "Delete an RRset" (RFC 2136 2.5.2): class ANY, TTL 0, no data.
    for (ldns_rr_type type : {LDNS_RR_TYPE_A, LDNS_RR_TYPE_AAAA, LDNS_RR_TYPE_TXT}) {
      if (!push(Record(owner, type, LDNS_RR_CLASS_ANY, 0))) {
        why = "\"" + owner + "\" is no DNS name";
        return nullptr;
      }
    }
    auto add = [&](ldns_rr_type type, ldns_rdf* data, const std::string& text) -> bool {
      ldns_rr* rr = data != nullptr ? Record(owner, type, LDNS_RR_CLASS_IN, target.ttl) : nullptr;
      if (rr == nullptr) {
        // No record has taken the data yet, so it is freed here; once ldns_rr_push_rdf has run,
        // the record owns it.
        if (data != nullptr) ldns_rdf_deep_free(data);
        why = "the record \"" + text + "\" of \"" + owner + "\" cannot be made";
        return false;
      }
      ldns_rr_push_rdf(rr, data);
      return push(rr);
    };
    for (const std::string& address : name.a) {
      if (!add(LDNS_RR_TYPE_A, ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, address.c_str()), address)) {
        return nullptr;
      }
    }
    for (const std::string& address : name.aaaa) {
      if (!add(LDNS_RR_TYPE_AAAA, ldns_rdf_new_frm_str(LDNS_RDF_TYPE_AAAA, address.c_str()),
               address)) {
        return nullptr;
      }
    }
    if (name.txt) {
      // One character-string: its length, then its bytes as they are (no escapes to read).
      if (name.txt->size() > 255) {
        why = "the text of \"" + owner + "\" is longer than 255 bytes";
        return nullptr;
      }
      // For the text state=up the length byte is 8 and data holds 9 bytes; 255 is the most that
      // one byte can state.
      std::string data(1, static_cast<char>(name.txt->size()));
      data += *name.txt;
      if (!add(LDNS_RR_TYPE_TXT, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, data.size(), data.data()),
               *name.txt)) {
        return nullptr;
      }
    }
  }
  return packet;
}

// A connected TCP socket to the target, or -1 (why in `why`), by `deadline`.
class Socket {
 public:
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Connect(const DnsTarget& target, Clock::time_point deadline, std::string& why) {
    sockaddr_storage address{};
    socklen_t size = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (::inet_pton(AF_INET, target.address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(target.port);
      size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, target.address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(target.port);
      size = sizeof *v6;
    } else {
      why = "\"" + target.address + "\" is no IP address";
      return false;
    }
    // Non-blocking, so that connect, send and recv return at once and the waiting happens in
    // Wait(), where the deadline is kept.
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Failed("socket", why);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0) return true;
    // EINPROGRESS is the normal case here. The socket turns writable when the attempt ends,
    // whether well or badly, so SO_ERROR has to tell which; its value goes into errno because
    // Failed() reads that.
    if (errno != EINPROGRESS) return Failed("connect", why);
    if (!Wait(POLLOUT, deadline, why)) return false;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0) {
      errno = error;
      return Failed("connect", why);
    }
    return true;
  }
  bool Write(const std::uint8_t* data, std::size_t size, Clock::time_point deadline,
             std::string& why) {
    while (size > 0) {
      // MSG_NOSIGNAL makes a connection closed by the server an error to report instead of a
      // SIGPIPE that could end the process. A partial send moves data and size on, and the loop
      // sends the rest.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return Failed("send", why);
      } else if (!Wait(POLLOUT, deadline, why)) {
        return false;
      }
    }
    return true;
  }
  bool Read(std::uint8_t* data, std::size_t size, Clock::time_point deadline, std::string& why) {
    while (size > 0) {
      // size is above 0 here, so a result of 0 means that the server closed its side.
      const ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      } else if (n == 0) {
        why = "the server closed the connection before its answer was whole";
        return false;
      } else if (errno != EAGAIN && errno != EINTR) {
        return Failed("recv", why);
      } else if (!Wait(POLLIN, deadline, why)) {
        return false;
      }
    }
    return true;
  }
  bool timed_out() const { return timed_out_; }

 private:
  // Must run straight after the failing call, before anything else changes errno. The constant
  // false lets callers return it directly.
  bool Failed(const char* call, std::string& why) {
    why = std::string(call) + ": " + std::strerror(errno);
    return false;
  }
  bool Wait(short events, Clock::time_point deadline, std::string& why) {
    for (;;) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of 0, which would spin until the
      // deadline. The time left is worked out afresh each round, so an interrupting signal does
      // not extend it.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        why = "no answer within the time limit";
        return false;
      }
      pollfd p{fd_, events, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return Failed("poll", why);
    }
  }
  int fd_ = -1;
  bool timed_out_ = false;
};

std::string RcodeName(int code) {
  // The TSIG errors (RFC 8945 5.3) share the space of the response codes.
  switch (code) {
    case 16: return "BADSIG";
    case 17: return "BADKEY";
    case 18: return "BADTIME";
    case 22: return "BADTRUNC";
    default: break;
  }
  // A number that neither list knows is still reported, 4000 as RCODE4000.
  const ldns_lookup_table* known = ldns_lookup_by_id(ldns_rcodes, code);
  return known != nullptr ? known->name : "RCODE" + std::to_string(code);
}

}  // namespace

UpdateOutcome SendUpdate(const DnsTarget& given, const TsigKey& key,
                         const std::vector<DnsName>& names, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  DnsTarget target = given;
  if (target.zone.empty() || target.zone.back() != '.') target.zone += '.';
  std::string why;
  Packet request = BuildUpdate(target, names, why);
  if (!request) return Fail(Kind::kInvalid, why);
  const std::string algorithm = key.algorithm + ".";
  // Signing comes after the last record, because the signature covers the whole message. The
  // packet keeps the TSIG record, whose MAC is needed below to check the answer.
  if (ldns_pkt_tsig_sign(request.get(), key.name.c_str(), key.secret.c_str(), kFudge,
                         algorithm.c_str(), nullptr) != LDNS_STATUS_OK) {
    return Fail(Kind::kInvalid, "the update cannot be signed with the key");
  }
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_pkt2wire(&wire, request.get(), &size) != LDNS_STATUS_OK) {
    return Fail(Kind::kInvalid, "the update cannot be written");
  }
  // ldns allocated the buffer with malloc, so free releases it on the returns that follow.
  std::unique_ptr<std::uint8_t, decltype(&std::free)> owned(wire, &std::free);
  if (size > kMaxAnswer) return Fail(Kind::kInvalid, "the update is larger than 64 KiB");

  Socket socket;
  // High byte first: a 300-byte update is sent with 1 and 44 in front, and the answer's length is
  // read back the same way.
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(size >> 8),
                                  static_cast<std::uint8_t>(size & 0xFF)};
  if (!socket.Connect(target, deadline, why) || !socket.Write(length, 2, deadline, why) ||
      !socket.Write(wire, size, deadline, why)) {
    return Fail(socket.timed_out() ? Kind::kNoAnswer : Kind::kNetwork, why);
  }
  std::uint8_t answer_length[2];
  // By now the whole update has been handed over, so a failure from here on does not show that the
  // server left the zone unchanged.
  if (!socket.Read(answer_length, 2, deadline, why)) {
    return Fail(socket.timed_out() ? Kind::kNoAnswer : Kind::kNetwork, why);
  }
  std::vector<std::uint8_t> answer((std::size_t{answer_length[0]} << 8) | answer_length[1]);
  if (answer.size() < 12) return Fail(Kind::kNetwork, "the answer is shorter than a DNS header");
  if (!socket.Read(answer.data(), answer.size(), deadline, why)) {
    return Fail(socket.timed_out() ? Kind::kNoAnswer : Kind::kNetwork, why);
  }

  ldns_pkt* parsed = nullptr;
  if (ldns_wire2pkt(&parsed, answer.data(), answer.size()) != LDNS_STATUS_OK) {
    return Fail(Kind::kNetwork, "the answer is no DNS message");
  }
  Packet reply(parsed);
  if (!ldns_pkt_qr(reply.get()) || ldns_pkt_id(reply.get()) != ldns_pkt_id(request.get()) ||
      ldns_pkt_get_opcode(reply.get()) != LDNS_PACKET_UPDATE) {
    return Fail(Kind::kNetwork, "the answer is not the answer to this update");
  }
  const std::string rcode = RcodeName(ldns_pkt_get_rcode(reply.get()));
  const ldns_rr* signature = ldns_pkt_tsig(reply.get());
  // A TSIG error (BADKEY, BADSIG, BADTIME) comes in an answer the server could not sign.
  if (signature != nullptr && ldns_rr_rd_count(signature) > 5) {
    // Field 5 of a TSIG record, counted from 0, is its error code, hence the test for more than 5
    // fields.
    const std::uint16_t error = ldns_rdf2native_int16(ldns_rr_rdf(signature, 5));
    if (error != 0) {
      return Fail(Kind::kRcode, "the server refused the key: " + RcodeName(error),
                  RcodeName(error));
    }
  }
  const ldns_rr* sent = ldns_pkt_tsig(request.get());
  // Field 3 of the request's TSIG record is its MAC. The server's signature covers it, so an
  // answer signed for another update fails here; the count check keeps the index in range.
  if (signature == nullptr || sent == nullptr || ldns_rr_rd_count(sent) < 4 ||
      !ldns_pkt_tsig_verify(reply.get(), answer.data(), answer.size(), key.name.c_str(),
                            key.secret.c_str(), ldns_rr_rdf(sent, 3))) {
    // An unsigned refusal is still a refusal; an unsigned success is no success.
    if (rcode != "NOERROR") return Fail(Kind::kRcode, "the server answered " + rcode, rcode);
    return Fail(Kind::kBadSignature, "the answer is not signed with the key", rcode);
  }
  if (rcode != "NOERROR") return Fail(Kind::kRcode, "the server answered " + rcode, rcode);
  return UpdateOutcome{Kind::kDone, rcode, ""};
}

}  // namespace venkoip::board
