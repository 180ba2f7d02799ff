// The board listener against hostile and ordinary clients on raw sockets, on the real binary:
// an endless head is refused without the board's memory growing, slow clients do not keep
// /metrics from answering, a head that never completes is closed at its deadline, keep-alive
// serves several requests and ends when idle, and beyond the connection cap the connection
// that has waited longest makes room.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "board_process.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kMetrics = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A field of /proc/<pid>/status in kB ("VmHWM:", "VmRSS:"); -1 if not there.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// The board on loopback, without a web configuration, with the sanitizer's quarantine kept
// small: it would otherwise hide whether the board frees what it takes.
std::unique_ptr<BoardProcess> StartBoard(const TempDir& dir) {
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=4", 1);
  return std::make_unique<BoardProcess>(dir.path() + "/board.sqlite", std::vector<std::string>{});
}

// What RFC 9112 lets a client do: send no Host in HTTP/1.0, and send an empty line before
// the request line (after a body's CR LF). Neither is refused; an HTTP/1.1 request still
// needs a Host the board answers to.
TEST(Listener, HttpOneZeroWithoutHostAndEmptyLinesBeforeTheRequestLine) {
  TempDir dir;
  BoardProcess board(dir.path() + "/board.sqlite", {});
  const struct {
    const char* label;
    std::string request;
    int status;
  } cases[] = {
      {"HTTP/1.0 without Host", "GET /api/sites HTTP/1.0\r\n\r\n", 200},
      {"HTTP/1.0 with a foreign Host", "GET /api/sites HTTP/1.0\r\nHost: rebound.example\r\n\r\n", 421},
      {"HTTP/1.1 without Host", "GET /api/sites HTTP/1.1\r\nConnection: close\r\n\r\n", 421},
      {"an empty line first", "\r\nGET /api/sites HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200},
      {"bare LFs first", "\n\nGET /api/sites HTTP/1.0\n\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Exchange(board.board_port(), c.request, Scaled(seconds(10))).status, c.status);
  }
  // The report listener reads heads the same way.
  EXPECT_EQ(Exchange(board.reports_port(), "\r\n" + ReportRequest("after-an-empty-line", 5, true),
                     Scaled(seconds(10))).status,
            200);
  EXPECT_EQ(board.Terminate(), 0);
}

TEST(Listener, AnEndlessHeadIsRefusedAndTheBoardDoesNotGrow) {
  TempDir dir;
  auto board = StartBoard(dir);
  ASSERT_EQ(Exchange(board->board_port(), kMetrics, Scaled(seconds(10))).status, 200);
  const long peak_before = StatusKb(board->pid(), "VmHWM:");
  ASSERT_GT(peak_before, 0);

  // 64 MiB of header lines, as fast as the board takes them, until it ends the connection.
  constexpr std::size_t kTotal = 64u << 20;
  Connection client(board->board_port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::string lines;
  while (lines.size() < (1u << 20)) lines += "X-Fill: " + std::string(100, 'a') + "\r\n";
  std::size_t sent = 0;
  bool ended = false;
  const auto deadline = Clock::now() + Scaled(seconds(60));
  while (sent < kTotal && !ended && Clock::now() < deadline) {
    pollfd p{client.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const std::size_t offset = sent % lines.size();
    const ssize_t n = ::send(client.fd(), lines.data() + offset, lines.size() - offset,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      ended = true;  // reset or closed by the board
    }
  }
  EXPECT_TRUE(ended || client.WaitClosed(Scaled(seconds(15))))
      << "the board took " << sent << " bytes of one head and kept the connection";
  EXPECT_LT(sent, kTotal / 2) << "the board kept reading an endless head";

  const long peak_after = StatusKb(board->pid(), "VmHWM:");
  // A head just over the cap, sent whole as a browser with large cookies would: the client
  // reads the refusal, not a reset, although the board stopped reading before its end.
  Connection big(board->board_port());
  ASSERT_TRUE(big.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + std::string(20 * 1024, 'c') +
                       "\r\n\r\n"));
  const Answer refused = big.Read(Scaled(seconds(10)));
  EXPECT_EQ(refused.status, 431);
  EXPECT_TRUE(refused.closed);

  EXPECT_LT(peak_after - peak_before, 50 * 1024)
      << "peak resident set before " << peak_before << " kB, after " << peak_after << " kB";
  // And it still answers.
  EXPECT_EQ(Exchange(board->board_port(), kMetrics, Scaled(seconds(10))).status, 200);
  EXPECT_EQ(board->Terminate(), 0) << board->Stderr();
}

TEST(Listener, SlowClientsDoNotKeepMetricsFromAnswering) {
  TempDir dir;
  auto board = StartBoard(dir);
  const std::uint16_t port = board->board_port();

  // Eight clients that began a head and add a byte to it now and then, for longer than any
  // single read would wait.
  constexpr int kSlow = 8;
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  }
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  std::thread dripper([&] {
    std::unique_lock lock(mutex);
    while (!wake.wait_for(lock, milliseconds(500), [&] { return done; })) {
      for (auto& c : slow) c->Send("a");
    }
  });

  const auto start = Clock::now();
  const Answer metrics = Exchange(port, kMetrics, Scaled(seconds(30)));
  const auto took = Clock::now() - start;
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_one();
  dripper.join();

  EXPECT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.body.find("venkoip_board_"), std::string::npos) << metrics.body;
  EXPECT_LT(took, seconds(2)) << std::chrono::duration_cast<milliseconds>(took).count() << " ms";

  // The slow connections are still open: stopping ends them at once, not at their deadline.
  const auto stop_start = Clock::now();
  EXPECT_EQ(board->Terminate(), 0) << board->Stderr();
  const auto stopping = Clock::now() - stop_start;
  EXPECT_LT(stopping, seconds(3)) << std::chrono::duration_cast<milliseconds>(stopping).count() << " ms";
}

TEST(Listener, AHeadIsClosedAtItsDeadlineAndKeepAliveServesUntilIdle) {
  TempDir dir;
  auto board = StartBoard(dir);
  const std::uint16_t port = board->board_port();

  // A head dripped a byte every 200 ms never completes: the whole head has 10 s, however
  // often bytes come.
  {
    Connection dripping(port);
    const auto start = Clock::now();
    ASSERT_TRUE(dripping.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    Answer answer;
    while (answer.status == 0 && Clock::now() - start < Scaled(seconds(30))) {
      dripping.Send("a");
      answer = dripping.Read(milliseconds(200));
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(answer.status, 408);
    EXPECT_TRUE(answer.closed);
    EXPECT_TRUE(dripping.WaitClosed(Scaled(seconds(5))));
    EXPECT_GE(took, milliseconds(9500));
    EXPECT_LT(took, Scaled(seconds(15)));
  }

  // Two requests on one connection, then the connection idles and the board ends it.
  Connection client(port);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client.Send(kMetrics));
    const Answer answer = client.Read(Scaled(seconds(10)));
    EXPECT_EQ(answer.status, 200);
    EXPECT_FALSE(answer.closed);
    EXPECT_NE(answer.body.find("venkoip_board_"), std::string::npos);
  }
  const auto idle_start = Clock::now();
  EXPECT_TRUE(client.WaitClosed(Scaled(seconds(20))));
  const auto idle = Clock::now() - idle_start;
  EXPECT_GE(idle, milliseconds(4500));
  EXPECT_LT(idle, Scaled(seconds(10)));

  // A client that asks for the end gets it after the answer.
  const Answer closing =
      Exchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
               Scaled(seconds(10)));
  EXPECT_EQ(closing.status, 200);
  EXPECT_TRUE(closing.closed);
  EXPECT_EQ(board->Terminate(), 0) << board->Stderr();
}

TEST(Listener, BeyondTheCapTheLongestWaitingConnectionMakesRoom) {
  TempDir dir;
  auto board = StartBoard(dir);
  const std::uint16_t port = board->board_port();

  // The cap's worth of connections that each began a head, the first one first.
  constexpr int kCap = 64;
  std::vector<std::unique_ptr<Connection>> waiting;
  for (int i = 0; i < kCap; ++i) {
    waiting.push_back(std::make_unique<Connection>(port));
    ASSERT_TRUE(waiting.back()->Send("GET / HTTP/1.1\r\n"));
    // The first is answered once before the others come, so it is surely the one that has
    // waited longest for its next request.
    if (i == 0) {
      ASSERT_TRUE(waiting.back()->Send("Host: 127.0.0.1\r\n\r\n"));
      ASSERT_EQ(waiting.back()->Read(Scaled(seconds(10))).status, 200);
      ASSERT_TRUE(waiting.back()->Send("GET / HTTP/1.1\r\n"));
    }
  }
  // One more: it is served, and the connection waiting longest (the first) is closed.
  const Answer answer = Exchange(port, kMetrics, Scaled(seconds(10)));
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(waiting.front()->WaitClosed(Scaled(seconds(10))));
  // The others are still open: a completed head on the second is answered.
  ASSERT_TRUE(waiting[1]->Send("Host: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(waiting[1]->Read(Scaled(seconds(10))).status, 200);
  EXPECT_EQ(board->Terminate(), 0) << board->Stderr();
}

}  // namespace
}  // namespace venkoip::board::test
