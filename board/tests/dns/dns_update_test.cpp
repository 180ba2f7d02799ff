/*
 * Checks SendUpdate from both sides of the wire. The DnsUpdate tests send signed updates to a real
 * knotd and read the zone back with kdig, using the SOA serial to tell whether and how often the
 * zone changed. The DnsUpdateHostile tests need no DNS server: a Peer thread on loopback accepts
 * one connection and answers with bytes chosen by the test, and the kind of the UpdateOutcome is
 * compared. Both use a key parsed from the same text form that knotd reads.
 */
#include "dns/dns_update.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "knot_server.h"
#include "support/support.h"

namespace venkoip::board {
namespace {

using std::chrono::milliseconds;
using test::Generous;
using test::KnotServer;
using Kind = UpdateOutcome::Kind;

constexpr const char* kZone = "sites.example.net";
constexpr const char* kSecret = "5BF8hYqGrRkSRv/kQVocS8Z6+NECcmmSDPKV/5iRD2v=";

// Builds a key section in Knot's YAML. The same text configures knotd and goes through
// ParseTsigKey, so the two sides agree unless a test changes a part on purpose.
std::string KnotKey(const std::string& name, const std::string& algorithm,
                    const std::string& secret) {
  return "key:\n  - id: " + name + "\n    algorithm: " + algorithm + "\n    secret: " + secret +
         "\n";
}

class DnsUpdate : public testing::Test {
 protected:
  // The skip and the assertion both return at once, so target_ is filled in only when the server
  // runs and its port is known. A skip or failure here also keeps the test body from running.
  void SetUp() override {
    if (!KnotServer::Installed()) GTEST_SKIP() << "no knotd and kdig (knot, knot-dnsutils)";
    server_ = std::make_unique<KnotServer>(kZone, KnotKey("board-key", "hmac-sha256", kSecret));
    ASSERT_TRUE(server_->ok()) << server_->Log();
    target_ = DnsTarget{"127.0.0.1", server_->port(), kZone, 60};
  }
  UpdateOutcome Send(const std::vector<DnsName>& names, const TsigKey& key) {
    return SendUpdate(target_, key, names, Generous());
  }
  UpdateOutcome Send(const std::vector<DnsName>& names) { return Send(names, key_); }
  // Gives the records as sorted text, or "" when there are none, so an absent record set compares
  // equal to "". TXT data keeps the quotes kdig prints.
  std::string Lookup(const std::string& label, const std::string& type) {
    return server_->Lookup(label + "." + kZone, type);
  }

  TsigKey key_ = ParseTsigKey(KnotKey("board-key", "hmac-sha256", kSecret));
  std::unique_ptr<KnotServer> server_;
  DnsTarget target_;
};

// The steps build on each other: each starts from the records the one before left, which is how
// replacing and removing are seen. Their order matters.
TEST_F(DnsUpdate, EachUpdateLeavesTheNameWithExactlyItsRecordSet) {
  struct Step {
    const char* label;
    DnsName name;
    const char *a, *aaaa, *txt;
  };
  const Step steps[] = {
      {"first address", {"shop", {"192.0.2.1"}, {}, std::nullopt}, "192.0.2.1", "", ""},
      {"a new address replaces it", {"shop", {"192.0.2.7"}, {}, std::nullopt}, "192.0.2.7", "", ""},
      {"IPv6 and a text: the A goes",
       {"shop", {}, {"2001:db8::5"}, "state=up last=2026-12-15T01:02:03Z"}, "", "2001:db8::5",
       "\"state=up last=2026-12-15T01:02:03Z\""},
      {"nothing: every record goes", {"shop", {}, {}, std::nullopt}, "", "", ""},
  };
  long serial = server_->Serial();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    const UpdateOutcome outcome = Send({step.name});
    ASSERT_TRUE(outcome.done()) << outcome.rcode << " " << outcome.detail << server_->Log();
    EXPECT_EQ(Lookup("shop", "A"), step.a);
    EXPECT_EQ(Lookup("shop", "AAAA"), step.aaaa);
    EXPECT_EQ(Lookup("shop", "TXT"), step.txt);
    // A higher serial shows that the zone itself was changed by this step, also by the last one,
    // which only removes records.
    EXPECT_GT(server_->Serial(), serial);
    serial = server_->Serial();
  }
  // The same update again is the same end state, whatever came between.
  ASSERT_TRUE(Send({{"shop", {"192.0.2.9"}, {}, std::nullopt}}).done());
  ASSERT_TRUE(Send({{"shop", {"192.0.2.9"}, {}, std::nullopt}}).done());
  EXPECT_EQ(Lookup("shop", "A"), "192.0.2.9");
}

// 300 names go past 256, so the address carries into the third octet: for 299, 299 / 256 = 1 and
// 299 % 256 = 43, giving 10.0.1.43.
TEST_F(DnsUpdate, ManyNamesAreOneMessageAndOneChangeOfTheZone) {
  std::vector<DnsName> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back({"site-" + std::to_string(i), {"10.0." + std::to_string(i / 256) + "." +
                                                   std::to_string(i % 256)},
                     {}, std::nullopt});
  }
  const long before = server_->Serial();
  const UpdateOutcome outcome = Send(names);
  ASSERT_TRUE(outcome.done()) << outcome.rcode << " " << outcome.detail << server_->Log();
  // Exactly one step of the serial: had the names been applied as several updates, it would have
  // risen further.
  EXPECT_EQ(server_->Serial(), before + 1);
  EXPECT_EQ(Lookup("site-0", "A"), "10.0.0.0");
  EXPECT_EQ(Lookup("site-299", "A"), "10.0.1.43");
}

TEST_F(DnsUpdate, AKeyTheServerDoesNotTakeIsAFailureAndChangesNothing) {
  const std::string other = "c2VjcmV0IHRoYXQgdGhlIHNlcnZlciBkb2VzIG5vdCBrbm93IGF0IGFsbA==";
  struct Case {
    const char* label;
    TsigKey key;
    // Any one of these is accepted, as a refused signature may be reported by the specific TSIG
    // error or by the general NOTAUTH.
    std::vector<std::string> rcodes;
  };
  const Case cases[] = {
      {"wrong secret", ParseTsigKey(KnotKey("board-key", "hmac-sha256", other)),
       {"BADSIG", "NOTAUTH"}},
      {"unknown name", ParseTsigKey(KnotKey("other-key", "hmac-sha256", kSecret)),
       {"BADKEY", "NOTAUTH"}},
      {"other algorithm", ParseTsigKey(KnotKey("board-key", "hmac-sha512", kSecret)),
       {"BADKEY", "BADSIG", "NOTAUTH"}},
  };
  // Taken once before all cases, so the two checks after the loop cover every refused update
  // together.
  const long before = server_->Serial();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const UpdateOutcome outcome = Send({{"shop", {"192.0.2.1"}, {}, std::nullopt}}, c.key);
    EXPECT_EQ(outcome.kind, Kind::kRcode) << outcome.detail;
    EXPECT_NE(std::find(c.rcodes.begin(), c.rcodes.end(), outcome.rcode), c.rcodes.end())
        << outcome.rcode << ": " << outcome.detail;
  }
  EXPECT_EQ(Lookup("shop", "A"), "");
  EXPECT_EQ(server_->Serial(), before);
}

// A TCP peer on loopback that reads one length-prefixed message and then does `answer`
// with it (the request's bytes) on the connection.
class Peer {
 public:
  using Answer = std::function<void(int fd, const std::string& request)>;
  // Socket setup happens here and not in the thread, so port() is valid and connections can queue
  // as soon as the constructor returns. The address leaves the port at 0, which lets the kernel
  // pick one; getsockname then reads it back.
  explicit Peer(Answer answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      // accept fails when the destructor shuts the listener down before a client came; the thread
      // then ends without calling the answer.
      if (fd < 0) return;
      std::string request;
      char buffer[4096];
      ssize_t n;
      // TCP may deliver the message in pieces, so the two-byte big-endian length decides when it
      // is complete: bytes 0x01 0x2C mean 300, so 302 bytes must have arrived.
      auto whole = [&request] {
        return request.size() >= 2 &&
               request.size() >= 2 + ((std::size_t{static_cast<unsigned char>(request[0])} << 8) |
                                      static_cast<unsigned char>(request[1]));
      };
      while (!whole() &&
             (n = ::read(fd, buffer, sizeof buffer)) > 0) {
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // Drops the length prefix. The min matters if the client closed after fewer than two bytes,
      // since substr throws when its start lies past the end.
      answer(fd, request.substr(std::min<std::size_t>(2, request.size())));
      // Held open until the client is done with it.
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    });
  }
  // The listener is shut down first to wake a thread still waiting in accept. If a client did
  // connect, the join waits until that client closes its end.
  ~Peer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Puts the two-byte big-endian length that DNS over TCP requires before the message: 300 bytes
// give 0x01 0x2C. The length field holds at most 65535.
void SendFramed(int fd, const std::string& message) {
  std::string framed(2, '\0');
  framed[0] = static_cast<char>(message.size() >> 8);
  framed[1] = static_cast<char>(message.size() & 0xFF);
  framed += message;
  (void)!::write(fd, framed.data(), framed.size());
}

// The request's header and zone, turned into an answer with `rcode` and nothing else: no
// records, and no signature.
std::string UnsignedAnswer(const std::string& request, int rcode, int id_change = 0) {
  // Skips the 12-byte header, then walks the zone name label by label to its zero byte. For
  // sites.example.net that is 6 + 8 + 4 bytes, so end stops at 30; the five bytes kept from there
  // are the zero byte, the type and the class, 35 in all.
  std::size_t end = 12;
  while (end < request.size() && request[end] != 0) end += 1 + static_cast<unsigned char>(request[end]);
  std::string answer = request.substr(0, end + 5);
  // The id is read as 16 bits big-endian and the mask makes it wrap, so 0xFFFF plus 1 becomes 0.
  // With id_change 0 the answer keeps the request's id.
  const int id = (((static_cast<unsigned char>(answer[0]) << 8) | static_cast<unsigned char>(answer[1])) +
                  id_change) & 0xFFFF;
  answer[0] = static_cast<char>(id >> 8);
  answer[1] = static_cast<char>(id & 0xFF);
  answer[2] = static_cast<char>(answer[2] | 0x80);  // QR
  // The response code is the low four bits of this byte; the flags in the high four are kept.
  answer[3] = static_cast<char>((answer[3] & 0xF0) | rcode);
  for (int i = 6; i < 12; ++i) answer[i] = 0;  // no prerequisite, update or additional
  return answer;
}

// An unsigned refusal may be reported by its code, because it claims no success; an unsigned
// NOERROR must be a bad signature. The echoed request carries the right id but is not marked as a
// response, so it counts as a network failure, like a wrong id.
TEST(DnsUpdateHostile, NoAnswerThatIsNotSignedByTheKeyCountsAsDone) {
  const TsigKey key = ParseTsigKey(KnotKey("board-key", "hmac-sha256", kSecret));
  struct Case {
    const char* label;
    Peer::Answer answer;
    Kind kind;
  };
  const Case cases[] = {
      {"NOERROR unsigned", [](int fd, const std::string& r) { SendFramed(fd, UnsignedAnswer(r, 0)); },
       Kind::kBadSignature},
      {"REFUSED unsigned", [](int fd, const std::string& r) { SendFramed(fd, UnsignedAnswer(r, 5)); },
       Kind::kRcode},
      {"another id", [](int fd, const std::string& r) { SendFramed(fd, UnsignedAnswer(r, 0, 1)); },
       Kind::kNetwork},
      {"the request echoed", [](int fd, const std::string& r) { SendFramed(fd, r); },
       Kind::kNetwork},
      {"closed half-way",
       [](int fd, const std::string& r) {
         const std::string answer = UnsignedAnswer(r, 0);
         // One byte is enough for the length, as the answer is 35 bytes. It is announced in full
         // but cut after 6, and the shutdown then shows the client an end of stream in
         // mid-message.
         std::string framed = {0, static_cast<char>(answer.size())};
         framed += answer.substr(0, 6);
         (void)!::write(fd, framed.data(), framed.size());
         ::shutdown(fd, SHUT_WR);
       },
       Kind::kNetwork},
      {"too short for a header", [](int fd, const std::string&) { SendFramed(fd, "abc"); },
       Kind::kNetwork},
      {"silent", [](int, const std::string&) {}, Kind::kNoAnswer},
      {"the length and then silence",
       [](int fd, const std::string&) { (void)!::write(fd, "\x01\x00", 2); }, Kind::kNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new peer for each case, since it serves a single connection.
    Peer peer(c.answer);
    const auto started = std::chrono::steady_clock::now();
    // The short limit is what ends the two cases where the peer goes quiet; the others finish on
    // the peer's bytes or its close.
    const UpdateOutcome outcome =
        SendUpdate(DnsTarget{"127.0.0.1", peer.port(), kZone, 60}, key,
                   {{"shop", {"192.0.2.1"}, {}, std::nullopt}}, milliseconds(500));
    EXPECT_EQ(outcome.kind, c.kind) << outcome.rcode << ": " << outcome.detail;
    EXPECT_FALSE(outcome.done());
    EXPECT_LT(std::chrono::steady_clock::now() - started, Generous()) << "bounded by its limit";
  }
}

TEST(DnsUpdateHostile, NobodyListeningIsANetworkFailure) {
  const TsigKey key = ParseTsigKey(KnotKey("board-key", "hmac-sha256", kSecret));
  std::uint16_t port = 0;
  {
    // The inner scope destroys the peer, closing its listener, before the update is sent; port is
    // declared outside to outlive it.
    Peer closed([](int, const std::string&) {});
    port = closed.port();
    // Connected once and let go, so that the port is known to be free afterwards.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
  }
  const UpdateOutcome outcome = SendUpdate(DnsTarget{"127.0.0.1", port, kZone, 60}, key,
                                           {{"shop", {"192.0.2.1"}, {}, std::nullopt}},
                                           Generous());
  EXPECT_EQ(outcome.kind, Kind::kNetwork) << outcome.detail;
}

}  // namespace
}  // namespace venkoip::board
