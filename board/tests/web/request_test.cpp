/*
 * Checks how raw bytes become a request and how a response becomes bytes again. AssembleRequest is
 * given what has arrived so far and answers that it needs more, refuses with a status, or
 * completes and says how many bytes it used; the caller keeps the scan position between calls. The
 * other tests cover parameter lookup across query and body, the serialized header fields, and the
 * matching of entity tags.
 */
#include "web/http_request.h"
#include "web/http_response.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace venkoip::board {
namespace {

using State = Assembly::State;

// The first limit is for the head and the second for the body, small enough to reach both edges
// with short inputs.
constexpr RequestLimits kLimits{64, 16};

// A copy in a heap block of exactly its size (see form_test.cpp).
class Exact {
 public:
  explicit Exact(const std::string& text) : size_(text.size()), bytes_(new char[text.size()]) {
    text.copy(bytes_.get(), size_);
  }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// The scan position starts at zero, so this suits a single attempt. The heap block is gone on
// return, and the Assembly has to own what it keeps.
Assembly Assemble(const std::string& bytes, const RequestLimits& limits = kLimits) {
  std::size_t scanned = 0;
  return AssembleRequest(Exact(bytes).view(), scanned, limits);
}

// A head of exactly `length` bytes: "GET / HTTP/1.1\r\nX: aaa...\r\n\r\n".
std::string HeadOfLength(std::size_t length) {
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  const std::string end = "\r\n\r\n";
  // The fixed parts take 19 + 4 bytes, so a length of 64 gets 41 filler letters. A length below 23
  // would wrap the unsigned subtraction.
  return start + std::string(length - start.size() - end.size(), 'a') + end;
}

TEST(AssembleRequest, CompletesRefusesOrWaits) {
  struct Case {
    const char* label;
    std::string bytes;
    State state;
    int status;             // kRefused
    std::size_t consumed;   // kComplete
  };
  // These are 34 bytes. With "16" and the blank line the head has 40, and a body of 16 brings
  // consumed to 56.
  const std::string post = "POST /a HTTP/1.1\r\nContent-Length: ";
  // A body over the limit is refused from its announced length, before any of it arrives. A full
  // 64 bytes without an end are refused too, as no head within the limit can still follow.
  const Case cases[] = {
      {"nothing yet", "", State::kNeedMore, 0, 0},
      {"a head cut short", "GET / HTTP/1.1\r\nHost: a\r\n", State::kNeedMore, 0, 0},
      {"a GET", "GET / HTTP/1.1\r\n\r\n", State::kComplete, 0, 18},
      {"a pipelined second request stays", "GET / HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       State::kComplete, 0, 18},
      {"a head of the cap", HeadOfLength(64), State::kComplete, 0, 64},
      {"a head of the cap + 1", HeadOfLength(65), State::kRefused, 431, 0},
      {"cap bytes and no end", std::string(64, 'a'), State::kRefused, 431, 0},
      {"cap - 1 bytes and no end", std::string(63, 'a'), State::kNeedMore, 0, 0},
      {"malformed", "GET /\r\n\r\n", State::kRefused, 400, 0},
      {"a body of the cap", post + "16\r\n\r\n" + std::string(16, 'b'), State::kComplete, 0, 56},
      {"a body of the cap + 1", post + "17\r\n\r\n", State::kRefused, 413, 0},
      {"a huge length", post + "99999999999999999999999\r\n\r\n", State::kRefused, 413, 0},
      {"a body still coming", post + "5\r\n\r\nab", State::kNeedMore, 0, 0},
      {"a length that is no number", post + "5x\r\n\r\n", State::kRefused, 400, 0},
      {"a negative length", post + "-1\r\n\r\n", State::kRefused, 400, 0},
      {"two lengths that differ", post + "1\r\nContent-Length: 2\r\n\r\nab", State::kRefused, 400, 0},
      {"two lengths that agree", post + "2\r\nContent-Length: 2\r\n\r\nab", State::kComplete, 0, 60},
      {"chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", State::kRefused, 411, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Assembly a = Assemble(c.bytes);
    EXPECT_EQ(a.state, c.state);
    // status has a meaning only for a refusal and consumed only for a completed request, so the
    // zeros in the other cases are not compared.
    if (c.state == State::kRefused) {
      EXPECT_EQ(a.status, c.status);
    }
    if (c.state == State::kComplete) {
      EXPECT_EQ(a.consumed, c.consumed);
    }
  }
}

TEST(AssembleRequest, EveryProperPrefixOfARequestNeedsMore) {
  const std::string bytes =
      "POST /api/forget?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nab=cd";
  // Carried through all the calls, as for a connection that grows byte by byte. Each prefix sits
  // in a new block, so the position must be an offset.
  std::size_t scanned = 0;
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const Assembly a = AssembleRequest(Exact(bytes.substr(0, cut)).view(), scanned,
                                       RequestLimits{1024, 1024});
    EXPECT_EQ(a.state, State::kNeedMore) << cut;
  }
  const Assembly a = AssembleRequest(Exact(bytes).view(), scanned, RequestLimits{1024, 1024});
  ASSERT_EQ(a.state, State::kComplete);
  EXPECT_EQ(a.consumed, bytes.size());
  EXPECT_EQ(a.request.body, "ab=cd");
}

TEST(AssembleRequest, TheRequestAsSent) {
  const Assembly a = Assemble(
      "POST /api/sites/a%2Fb/silence?q=x+y&r HTTP/1.1\r\nHOST: h\r\n"
      "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\n"
      "Content-Length: 14\r\nConnection: close\r\n\r\nq=body&z=%41%2",
      RequestLimits{1024, 1024});
  ASSERT_EQ(a.state, State::kComplete);
  const HttpRequest& r = a.request;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/sites/a%2Fb/silence?q=x+y&r");
  EXPECT_EQ(r.path, "/api/sites/a%2Fb/silence");
  EXPECT_EQ(r.query, "q=x+y&r");
  // The field was sent as HOST; names are matched without regard to case.
  EXPECT_EQ(r.Header("host"), "h");
  EXPECT_EQ(r.Header("Accept"), "");
  EXPECT_TRUE(a.closes_after);
  // The query's value comes first; the body's fields count for a form.
  EXPECT_EQ(r.Param("q"), "x y");
  EXPECT_TRUE(r.HasParam("r"));
  // %41 is decoded, while the cut-off %2 at the end stays as it is.
  EXPECT_EQ(r.Param("z"), "A%2");
  EXPECT_FALSE(r.HasParam("none"));
  EXPECT_EQ(r.Param("none"), "");

  // Only the content type decides whether the body is searched; the body itself is unchanged in
  // this copy.
  HttpRequest json = r;
  json.headers = {{"Content-Type", "application/json"}};
  EXPECT_FALSE(json.HasParam("z")) << "a body that is no form has no parameters";
}

TEST(SerializeResponse, LengthCloseAndNoFieldSplitting) {
  HttpResponse response;
  response.status = 303;
  response.SetHeader("Location", "/sites/a\r\nSet-Cookie: x=1");
  response.SetHeader("location", "/sites/b");  // replaces, whatever the case
  response.Set("body", "text/plain");
  // The first flag adds the Connection: close field.
  EXPECT_EQ(SerializeResponse(response, true),
            "HTTP/1.1 303 See Other\r\nLocation: /sites/b\r\nContent-Type: text/plain\r\n"
            "Content-Length: 4\r\nConnection: close\r\n\r\nbody");
  response.SetHeader("X", "a\r\nSet-Cookie: x=1");
  // The second flag leaves out the body but keeps its length of 4, as an answer to HEAD needs. The
  // CR and the LF in the value become one space each, so no new field can begin.
  EXPECT_EQ(SerializeResponse(response, false, true),
            "HTTP/1.1 303 See Other\r\nLocation: /sites/b\r\nContent-Type: text/plain\r\n"
            "X: a  Set-Cookie: x=1\r\nContent-Length: 4\r\n\r\n");
  HttpResponse unchanged;
  unchanged.status = 304;
  unchanged.SetHeader("ETag", "\"1\"");
  // A 304 carries neither a body nor a Content-Length.
  EXPECT_EQ(SerializeResponse(unchanged, false), "HTTP/1.1 304 Not Modified\r\nETag: \"1\"\r\n\r\n");
}

TEST(IfNoneMatch, AnyTagOfTheListWeakOrStrongOrAStar) {
  // The quotes belong to the tag, which is why the unquoted form below does not match.
  const std::string tag = "\"1f5c51d26756fccc\"";
  struct Case {
    const char* field;
    bool hits;
  };
  // A W/ prefix is ignored in the comparison, and spaces around the commas do not matter. An empty
  // field or empty list items match nothing.
  const Case cases[] = {
      {"\"1f5c51d26756fccc\"", true},
      {"W/\"1f5c51d26756fccc\"", true},
      {"\"0000\", \"1f5c51d26756fccc\"", true},
      {"\"0000\",W/\"1f5c51d26756fccc\" ", true},
      {"*", true},
      {"", false},
      {"\"0000\"", false},
      {"1f5c51d26756fccc", false},  // unquoted: another tag
      {"\"1f5c51d26756fccc", false},
      {",,", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IfNoneMatchHits(c.field, tag), c.hits) << c.field;
}

}  // namespace
}  // namespace venkoip::board
