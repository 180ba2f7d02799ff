#include "reception/head.h"

#include <gtest/gtest.h>

#include <string>

namespace venkoip::board {
namespace {

TEST(HeadLength, FindsTheBlankLineWithOrWithoutCarriageReturns) {
  struct Case {
    std::string bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
      {"GET / HTTP/1.1\nHost: a\n\n", 24},
      {"GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", 18},  // a pipelined second head
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0},
      {"", 0},
      // Empty lines before the request line are no blank line that ends a head.
      {"\r\nGET / HTTP/1.1\r\n\r\n", 20},
      {"\n\r\n\nGET / HTTP/1.1\n\n", 20},
      {"\r\n\r\n", 0},
      {"\r\n\r", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(head_length(c.bytes), c.length) << c.bytes;
}

TEST(HeadLength, ResumesAcrossAnEndThatArrivesInPieces) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // Every split point: the first call sees a prefix, the second resumes where it stopped.
  for (std::size_t cut = 0; cut <= head.size(); ++cut) {
    std::size_t first = head_length(std::string_view(head).substr(0, cut));
    if (first != 0) {
      EXPECT_EQ(first, head.size());
      continue;
    }
    EXPECT_EQ(head_length(head, cut), head.size()) << cut;
  }
}

TEST(ParseHead, ReadsTheServicesRequest) {
  const std::string bytes =
      "GET /ip/auto.php?siteID=a&interval=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Accept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
      "Authorization: Basic Og==\r\n\r\n";
  auto head = parse_head(bytes);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "GET");
  EXPECT_EQ(head->target, "/ip/auto.php?siteID=a&interval=5");
  EXPECT_EQ(head->minor_version, 1);
  ASSERT_EQ(head->fields.size(), 4u);
  EXPECT_EQ(head->fields[1].name, "Accept");
  EXPECT_EQ(head->fields[1].value, "text/html, */*");
  EXPECT_EQ(field_values(*head, "authorization"), std::vector<std::string_view>{"Basic Og=="});
  EXPECT_FALSE(closes_after(*head));
  EXPECT_FALSE(announces_body(*head));
}

TEST(ParseHead, IgnoresEmptyLinesBeforeTheRequestLine) {
  for (const char* bytes : {"\r\nGET /a HTTP/1.0\r\n\r\n", "\n\r\nGET /a HTTP/1.0\n\n"}) {
    auto head = parse_head(bytes);
    ASSERT_TRUE(head) << bytes;
    EXPECT_EQ(head->target, "/a");
    EXPECT_EQ(head->minor_version, 0);
  }
}

TEST(ParseHead, RefusesWhatIsNotAWellFormedHead) {
  const char* cases[] = {
      "GET /\r\n\r\n",                          // no version
      "GET  / HTTP/1.1\r\n\r\n",                // two blanks
      "GET / HTTP/2.0\r\n\r\n",                 // not HTTP/1.x
      "GET / HTTP/1.1 \r\n\r\n",                // trailing blank
      "GET / HTTP/1.10\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",                 // not a token
      "GET /\x01 HTTP/1.1\r\n\r\n",             // control in the target
      "GET /\xC3\xA9 HTTP/1.1\r\n\r\n",         // raw bytes in the target
      "GET / HTTP/1.1\r\nHost a\r\n\r\n",       // no colon
      "GET / HTTP/1.1\r\nHost : a\r\n\r\n",     // blank before the colon
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\x01\r\n\r\n",     // control in a value
      "GET / HTTP/1.1\r\n: b\r\n\r\n",          // empty name
      "GET / HTTP/1.1\r\nA: b\r\n",             // no blank line
      "GET / HTTP/1.1\r\n\r\nextra",            // more than one head
      "\r\n\r\n",                               // empty lines only
      " \r\nGET / HTTP/1.1\r\n\r\n",             // a blank is no empty line
  };
  for (const char* bytes : cases) EXPECT_FALSE(parse_head(bytes)) << bytes;
}

TEST(ParseHead, ConnectionPersistenceAndBodyFollowHttp11) {
  struct Case {
    const char* bytes;
    bool closes;
    bool body;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true, false},
      {"GET / HTTP/1.1\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\n\r\n", true, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false, false},
      {"GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 1\r\n\r\n", false, true},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false, true},
  };
  for (const Case& c : cases) {
    auto head = parse_head(c.bytes);
    ASSERT_TRUE(head) << c.bytes;
    EXPECT_EQ(closes_after(*head), c.closes) << c.bytes;
    EXPECT_EQ(announces_body(*head), c.body) << c.bytes;
  }
}

}  // namespace
}  // namespace venkoip::board
