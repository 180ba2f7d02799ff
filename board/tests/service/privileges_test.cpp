// The board gives up its capabilities once its listeners are bound: started as root (with
// every capability), neither its threads nor a hook it runs hold one afterwards.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "board_process.h"
#include "raw_http.h"

namespace venkoip::board::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The Cap* lines of a /proc status text: name -> hexadecimal set.
std::map<std::string, std::string> Capabilities(const std::string& status_text) {
  std::map<std::string, std::string> sets;
  std::istringstream lines(status_text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Cap", 0) != 0) continue;
    std::istringstream fields(line);
    std::string name, value;
    fields >> name >> value;
    sets[name] = value;
  }
  return sets;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr const char* kNone = "0000000000000000";

TEST(Privileges, NeitherTheBoardNorItsHooksKeepACapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to start the board with capabilities";
  TempDir dir;
  const std::string caps = dir.path() + "/hook-status";
  const std::string hook = dir.path() + "/hook.sh";
  {
    std::ofstream script(hook);
    // Written whole, then renamed: the test never reads half a file.
    script << "#!/bin/sh\ngrep ^Cap /proc/self/status > '" << caps << ".part' && mv '" << caps
           << ".part' '" << caps << "'\n";
  }
  ::chmod(hook.c_str(), 0755);
  BoardProcess board(dir.path() + "/board.sqlite", {"--on-event", hook});

  // Every thread of the board, the main one included.
  const std::string tasks = "/proc/" + std::to_string(board.pid()) + "/task";
  DIR* listing = ::opendir(tasks.c_str());
  ASSERT_NE(listing, nullptr);
  int threads = 0;
  while (dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    ++threads;
    auto sets = Capabilities(ReadAll(tasks + "/" + entry->d_name + "/status"));
    for (const char* name : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
      EXPECT_EQ(sets[name], kNone) << "thread " << entry->d_name << " " << name;
    }
  }
  ::closedir(listing);
  EXPECT_GT(threads, 1);

  // A site that moves to another address: an event, so the hook runs.
  ASSERT_EQ(Exchange(board.reports_port(), ReportRequest("moving", 5), Scaled(seconds(10)),
                     "127.0.0.1").status, 200);
  ASSERT_EQ(Exchange(board.reports_port(), ReportRequest("moving", 5), Scaled(seconds(10)),
                     "127.0.0.2").status, 200);
  const auto deadline = std::chrono::steady_clock::now() + Scaled(seconds(20));
  while (::access(caps.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  auto sets = Capabilities(ReadAll(caps));
  ASSERT_FALSE(sets.empty()) << "the hook did not run";
  for (const char* name : {"CapInh:", "CapPrm:", "CapEff:", "CapAmb:"}) {
    EXPECT_EQ(sets[name], kNone) << "the hook's " << name;
  }
  EXPECT_EQ(board.Terminate(), 0);
}

}  // namespace
}  // namespace venkoip::board::test
