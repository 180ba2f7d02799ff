// The end-to-end tier: the real ip.exe, installed with its own /INSTALL switch, runs as a
// service under Wine's service control manager inside this process's private network
// namespace. It is judged from outside only: the bytes and connections that a scripted
// report server on 127.0.0.1:80 receives, the status reports and event-log entries that the
// session's trace shows, and what the controller program reads back from the manager.
//
// Needs: VENKOIP_IP_EXE and VENKOIP_CONTROLLER_EXE (the Windows build's ip.exe and
// controller.exe), VENKOIP_E2E_DIR (a folder for the Wine prefix and the session's output),
// the right to listen on port 80, and Wine. scripts/test provides all of them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/report_server.h"
#include "support/settings_rows.h"
#include "wine_session.h"

namespace venkoip::e2e {
namespace {

using test::ReportServer;
using test::ServerEvent;
using test::Step;

const char kInstalledPath[] = "C:\\Program Files\\Venko Apps\\ip.exe";
const char kSettingsKey[] = "HKEY_LOCAL_MACHINE\\Software\\Venko Apps\\ip";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Request(const std::string& site, int interval) {
  return "GET /ip/auto.php?siteID=" + site + "&interval=" + std::to_string(interval) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html, */*\r\n"
         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n";
}

std::string Ms(int seconds) { return std::to_string(Scaled(seconds) * 1000); }

std::chrono::milliseconds Seconds(int seconds) { return std::chrono::milliseconds(seconds * 1000); }

// The one Wine session, report server and installed service of the whole suite.
struct World {
  std::unique_ptr<WineSession> session;
  std::unique_ptr<ReportServer> server;
  std::string controller;
  std::string setup_failure = "not set up";
};
World* world = nullptr;

class Suite : public ::testing::Environment {
 public:
  void SetUp() override {
    world = new World;
    const std::string ip_exe = Env("VENKOIP_IP_EXE");
    world->controller = Env("VENKOIP_CONTROLLER_EXE");
    const std::string dir = Env("VENKOIP_E2E_DIR");
    if (ip_exe.empty() || world->controller.empty() || dir.empty()) {
      world->setup_failure = "set VENKOIP_IP_EXE, VENKOIP_CONTROLLER_EXE and VENKOIP_E2E_DIR";
      return;
    }
    try {
      world->server = std::make_unique<ReportServer>(ReportServer::Options{.address = "127.0.0.1", .port = 80});
      world->server->Start();
      world->session = std::make_unique<WineSession>(dir);
      world->session->Start();
      const auto folder = world->session->DriveC("Program Files/Venko Apps");
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(ip_exe, folder + "/ip.exe", std::filesystem::copy_options::overwrite_existing);
      const auto installed = world->session->Wine({kInstalledPath, "/INSTALL", "/SILENT"}, Scaled(60));
      if (installed.exit_code != 0) {
        world->setup_failure = "ip.exe /INSTALL /SILENT failed: " + installed.err;
        return;
      }
      world->setup_failure.clear();
    } catch (const std::exception& e) {
      world->setup_failure = e.what();
    }
  }

  void TearDown() override {
    if (world->session) {
      world->session->Wine({kInstalledPath, "/UNINSTALL", "/SILENT"}, Scaled(60));
      world->session->Stop();
    }
    if (world->server) world->server->Stop();
    delete world;
    world = nullptr;
  }
};

struct Controlled {
  int exit_code;
  std::vector<std::string> lines;
  std::string err;

  // What to show when the controller failed: its last line, or its exit code and error
  // output when it printed nothing (Wine itself may have failed to run it).
  std::string Last() const {
    if (!lines.empty()) return lines.back();
    return "no output, exit code " + std::to_string(exit_code) + ", stderr: " + err;
  }

  // The first line that begins with prefix, or "".
  std::string Line(const std::string& prefix) const {
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
  }
};

Controlled Controller(std::vector<std::string> actions) {
  actions.insert(actions.begin(), world->controller);
  const auto result = world->session->Wine(actions, Scaled(120));
  Controlled controlled{result.exit_code, {}, result.err};
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    controlled.lines.push_back(line);
  }
  return controlled;
}

std::string Utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Replaces the whole settings key with exactly these values (REG_SZ), in one command.
void WriteSettings(const std::map<std::string, std::string>& values) {
  std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n[-" + std::string(kSettingsKey) + "]\r\n\r\n[" +
                    kSettingsKey + "]\r\n";
  for (const auto& [name, value] : values) reg += "\"" + name + "\"=\"" + value + "\"\r\n";
  std::ofstream file(world->session->DriveC("settings.reg"), std::ios::binary);
  file << "\xFF\xFE" << Utf16(reg);
  file.close();
  const auto imported = world->session->Wine({"regedit", "/S", "C:\\settings.reg"}, Scaled(60));
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
}

std::int64_t ToMs(std::int64_t ns) { return ns / 1000000; }

std::vector<ServerEvent> EventsOf(int connection) {
  std::vector<ServerEvent> events;
  for (const auto& e : world->server->Events()) {
    if (e.connection == connection) events.push_back(e);
  }
  return events;
}

std::int64_t AcceptedMs(int connection) {
  for (const auto& e : EventsOf(connection)) {
    if (e.kind == ServerEvent::Kind::kAccepted) return ToMs(e.time_ns);
  }
  return -1;
}

struct Expected {
  std::uint32_t state, accepted, checkpoint;
};

void ExpectReports(const std::vector<StatusReport>& reports, const std::vector<Expected>& expected) {
  ASSERT_EQ(reports.size(), expected.size());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    SCOPED_TRACE("report " + std::to_string(i + 1));
    EXPECT_EQ(reports[i].type, 0x110u);
    EXPECT_EQ(reports[i].state, expected[i].state);
    EXPECT_EQ(reports[i].accepted, expected[i].accepted);
    EXPECT_EQ(reports[i].checkpoint, expected[i].checkpoint);
    EXPECT_EQ(reports[i].win32_exit, 0u);
    EXPECT_EQ(reports[i].specific_exit, 0u);
    EXPECT_EQ(reports[i].wait_hint, 5000u);
  }
}

const Expected kStartPending1{2, 0, 1};
const Expected kStartPending2{2, 0, 2};
const Expected kRunning{4, 7, 0};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world != nullptr && world->setup_failure.empty()) << (world ? world->setup_failure : "");
    log_offset_ = world->session->LogSize();
    base_ = world->server->Connections();
    world->server->SetScript(test::KeepAliveScript(test::Answer(200, "OK", "ok")));
  }

  void TearDown() override {
    if (world == nullptr || !world->setup_failure.empty()) return;
    // Whatever the test left, the service is stopped and its process gone before the next.
    Controller({"?query", "?control", "1", "?wait", "1", Ms(30), "?waitexit", Ms(30)});
  }

  std::string Log() const { return world->session->Log(log_offset_); }
  std::uint32_t Pid() const { return ServicePid(Log(), "VenkoIP"); }

  // Waits until the service's process has closed its event-log sources at the end of the
  // program, or the deadline passes.
  bool WaitForSourcesClosed(std::uint32_t pid, int count, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + Seconds(Scaled(seconds));
    while (SourcesClosed(Log(), pid) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Waits for the service's event-log entries to reach count.
  std::vector<EventEntry> WaitForEntries(std::uint32_t pid, std::size_t count, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + Seconds(Scaled(seconds));
    for (;;) {
      auto entries = EventEntries(Log(), pid);
      if (entries.size() >= count || std::chrono::steady_clock::now() > deadline) return entries;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::size_t log_offset_ = 0;
  int base_ = 0;
};

TEST_F(ServiceTest, StartWithValidSettingsReportsAtOnceWithTheExactBytes) {
  WriteSettings({{"siteID", "e2e"}, {"host", "127.0.0.1"}, {"interval", "15"}});
  const auto started = Controller({"start", "wait", "4", Ms(30)});
  ASSERT_EQ(started.exit_code, 0) << started.Last();
  ASSERT_TRUE(world->server->WaitForConnectionsClosed(base_ + 1, Seconds(30)));

  const auto pid = Pid();
  ASSERT_NE(pid, 0u);
  const auto reports = StatusReports(Log(), pid);
  ExpectReports(reports, {kStartPending1, kStartPending2, kRunning});

  EXPECT_EQ(world->server->Connections(), base_ + 1);
  EXPECT_EQ(world->server->Received(base_), Request("e2e", 15));
  int pieces = 0;
  std::int64_t received_ms = 0;
  for (const auto& e : EventsOf(base_)) {
    if (e.kind == ServerEvent::Kind::kReceived) {
      ++pieces;
      received_ms = ToMs(e.time_ns);
    }
  }
  EXPECT_EQ(pieces, 1) << "the request should arrive in one piece";
  // The start cycle's request comes between the second start-pending report and running
  // (the clocks agree to the millisecond).
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_LE(reports[1].time_ms, received_ms + 1);
  EXPECT_LE(received_ms, reports[2].time_ms + 1);
}

TEST_F(ServiceTest, StartWithTheIntervalMissingFailsWithOneServiceEntry) {
  WriteSettings({{"siteID", "e2e"}, {"host", "127.0.0.1"}});
  const auto started = Controller({"start", "wait", "1", Ms(30)});
  ASSERT_EQ(started.exit_code, 0) << started.Last();
  const auto pid = Pid();
  ASSERT_NE(pid, 0u);
  // The program ends: the module's event-log source is closed on the way out.
  ASSERT_TRUE(WaitForSourcesClosed(pid, 1, 30));

  ExpectReports(StatusReports(Log(), pid), {kStartPending1, kStartPending2, {1, 7, 0}});
  const auto entries = EventEntries(Log(), pid);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].source, "VenkoIP");
  EXPECT_EQ(entries[0].text, "Service failed on start: '' is not a valid integer value");
  EXPECT_EQ(entries[0].type, 1u);
  EXPECT_EQ(entries[0].category, 0u);
  EXPECT_EQ(entries[0].event_id, 0u);
  EXPECT_EQ(entries[0].strings, 1u);
  EXPECT_EQ(world->server->Connections(), base_);
}

// The settings table that venkoip-report runs through its settings file, here through the
// registry and ip.exe as a service: the start cycle's request, or the start's one entry.
TEST_F(ServiceTest, SettingsRowsThroughTheRegistry) {
  for (const test::SettingsRow& row : test::SettingsRows()) {
    SCOPED_TRACE(row.label);
    std::map<std::string, std::string> values{{"host", "127.0.0.1"}};
    for (const auto& [name, text] : row.values) values[name] = text;
    WriteSettings(values);
    log_offset_ = world->session->LogSize();
    const int before = world->server->Connections();
    if (!row.failure.empty()) {
      const auto started = Controller({"start", "wait", "1", Ms(30)});
      ASSERT_EQ(started.exit_code, 0) << started.Last();
      const auto pid = Pid();
      ASSERT_NE(pid, 0u);
      ASSERT_TRUE(WaitForSourcesClosed(pid, 1, 30));
      const auto entries = EventEntries(Log(), pid);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].text, "Service failed on start: " + row.failure);
      EXPECT_EQ(world->server->Connections(), before);
      continue;
    }
    const auto run = Controller({"start", "wait", "4", Ms(30), "control", "1", "wait", "1", Ms(30),
                                 "waitexit", Ms(30)});
    ASSERT_EQ(run.exit_code, 0) << run.Last();
    if (row.target.empty()) {
      EXPECT_EQ(world->server->Connections(), before);
    } else {
      ASSERT_TRUE(world->server->WaitForConnectionsClosed(before + 1, Seconds(30)));
      EXPECT_EQ(world->server->Received(before), test::ReportRequest(row.target, "127.0.0.1"));
    }
    const auto pid = Pid();
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(EventEntries(Log(), pid).size(), 0u);
  }
}

TEST_F(ServiceTest, PauseContinueInterrogateUserCodeAndStop) {
  WriteSettings({{"siteID", "e2e"}, {"host", "127.0.0.1"}, {"interval", "15"}});
  const auto run = Controller({"start", "wait", "4", Ms(30), "control", "2", "wait", "7", Ms(30), "control", "3",
                               "wait", "4", Ms(30), "control", "4", "control", "200", "control", "1", "wait", "1",
                               Ms(30), "waitexit", Ms(30)});
  ASSERT_EQ(run.exit_code, 0) << run.Last();
  // ControlService returns the status that the service reported last; the interrogation's
  // own report follows (below, in the trace).
  EXPECT_EQ(run.Line("waitexit"), "waitexit ok");

  const auto pid = Pid();
  ASSERT_NE(pid, 0u);
  // Pause-pending, paused, continue-pending, running, running again for the interrogation,
  // nothing for the user code, stop-pending and stopped.
  ExpectReports(StatusReports(Log(), pid), {kStartPending1, kStartPending2, kRunning, {6, 7, 0}, {7, 7, 0}, {5, 7, 0},
                                           kRunning, kRunning, {3, 7, 0}, {1, 7, 0}});
  // One request at start and none at continue.
  EXPECT_EQ(world->server->Connections(), base_ + 1);
  EXPECT_TRUE(EventEntries(Log(), pid).empty());
}

TEST_F(ServiceTest, SlowReportServerKeepsTheServiceStartPendingUntilTheExchangeEnds) {
  WriteSettings({{"siteID", "slow"}, {"host", "127.0.0.1"}, {"interval", "15"}});
  const int slow_ms = Scaled(5) * 1000;
  world->server->SetScript({Step::ReadRequest(), Step::Wait(slow_ms), Step::Send(test::Answer(200, "OK", "ok")),
                            Step::AwaitClose()});
  ASSERT_EQ(Controller({"start"}).exit_code, 0);
  ASSERT_TRUE(world->server->WaitForConnections(base_ + 1, Seconds(30)));
  const auto during = Controller({"?control", "4", "query", "wait", "4", Ms(60)});
  ASSERT_EQ(during.exit_code, 0) << during.Last();
  EXPECT_EQ(during.Line("control"), "control error 1061");
  EXPECT_EQ(during.Line("query").substr(0, 27), "query state=2 accepted=0 ch");
  ASSERT_TRUE(world->server->WaitForConnectionsClosed(base_ + 1, Seconds(30)));

  const auto reports = StatusReports(Log(), Pid());
  ExpectReports(reports, {kStartPending1, kStartPending2, kRunning});
  ASSERT_EQ(reports.size(), 3u);
  // Running only once the client has read the answer and closed the connection.
  std::int64_t ended_ms = 0;
  for (const auto& e : EventsOf(base_)) ended_ms = ToMs(e.time_ns);
  EXPECT_GE(reports[2].time_ms + 1, ended_ms);
  EXPECT_GE(reports[2].time_ms - reports[1].time_ms, slow_ms - 100);
}

TEST_F(ServiceTest, StartedFromAPromptLeavesOneApplicationEntryWithTheSystemsText) {
  const auto message = Controller({"message", "1063"});
  ASSERT_EQ(message.exit_code, 0);
  const std::string text = message.Line("message ").substr(8);
  ASSERT_FALSE(text.empty());

  const auto run = world->session->Wine({kInstalledPath}, Scaled(60), "-all,+pid,+timestamp,+eventlog,fixme+advapi,err+winediag");
  EXPECT_EQ(run.exit_code, 0);
  const auto entries = EventEntries(run.err, 0);
  ASSERT_EQ(entries.size(), 1u) << run.err;
  EXPECT_EQ(entries[0].source, "ip.exe");
  EXPECT_EQ(entries[0].text, text);
  EXPECT_EQ(entries[0].type, 1u);
  EXPECT_EQ(entries[0].event_id, 0u);
  // It shows nothing: no window was attempted.
  EXPECT_EQ(run.err.find("nodrv_CreateWindow"), std::string::npos);
  EXPECT_EQ(world->server->Connections(), base_);
}

TEST_F(ServiceTest, OneMinuteIntervalThenTheIntervalDeleted) {
  WriteSettings({{"siteID", "minute"}, {"host", "127.0.0.1"}, {"interval", "1"}});
  ASSERT_EQ(Controller({"start", "wait", "4", Ms(30)}).exit_code, 0);
  ASSERT_TRUE(world->server->WaitForConnectionsClosed(base_ + 2, Seconds(Scaled(120))));
  const auto first_ms = AcceptedMs(base_);
  const auto second_ms = AcceptedMs(base_ + 1);
  // One period after the start cycle set it, which was a moment before its own request.
  EXPECT_GE(second_ms - first_ms, 59000);
  EXPECT_LE(second_ms - first_ms, 60000 + Scaled(1) * 1000);
  EXPECT_EQ(world->server->Received(base_ + 1), Request("minute", 1));

  const auto removed = world->session->Wine({"reg", "delete", "HKLM\\Software\\Venko Apps\\ip", "/v", "interval", "/f"},
                                            Scaled(60));
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  const auto pid = Pid();
  const auto entries = WaitForEntries(pid, 1, 120);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].source, "ip.exe");
  EXPECT_EQ(entries[0].text, "'' is not a valid integer value");
  EXPECT_GE(entries[0].time_ms - second_ms, 59000);
  EXPECT_LE(entries[0].time_ms - second_ms, 60000 + Scaled(1) * 1000);

  const auto still = Controller({"query"});
  EXPECT_EQ(still.Line("query").substr(0, 13), "query state=4");
  EXPECT_EQ(world->server->Connections(), base_ + 2);
  const auto reports = StatusReports(Log(), pid);
  EXPECT_EQ(reports.size(), 3u) << "nothing is reported after running";
}

// The Linux processes that run `program` (a part of their command line) in the Wine prefix
// `prefix` (read from their environment), so that another prefix's processes never count.
std::vector<int> WineProcesses(const std::string& program, const std::string& prefix) {
  std::vector<int> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto read = [&](const char* file) {
      std::ifstream in(entry.path() / file, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string environment = read("environ");
    if (read("cmdline").find(program) == std::string::npos) continue;
    if (environment.find(std::string("WINEPREFIX=") + prefix + '\0') == std::string::npos) continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

// An urgent (out-of-band) byte and then silence, in answer to the start report: the wait for
// the answer is not ended by the urgent byte, so the exchange ends at the product's silence
// limit of 60 s, the service reports running, and a stop ends its process.
TEST_F(ServiceTest, UrgentByteAndSilenceEndAtTheSilenceLimitAndTheServiceStillStops) {
  WriteSettings({{"siteID", "urgent"}, {"host", "127.0.0.1"}, {"interval", "15"}});
  world->server->SetScript({Step::ReadRequest(), Step::SendUrgent('!'), Step::AwaitClose()});
  const auto started = Controller({"start", "wait", "4", Ms(60 + 60)});
  ASSERT_EQ(started.exit_code, 0) << started.Last();
  ASSERT_EQ(started.Line("wait").substr(0, 7), "wait ok") << started.Line("wait");
  ASSERT_TRUE(world->server->WaitForConnectionsClosed(base_ + 1, Seconds(30)));
  EXPECT_EQ(world->server->Received(base_), Request("urgent", 15));

  const auto pid = Pid();
  ASSERT_NE(pid, 0u);
  const auto reports = StatusReports(Log(), pid);
  ExpectReports(reports, {kStartPending1, kStartPending2, kRunning});
  ASSERT_EQ(reports.size(), 3u);
  // The request went out just after the second start-pending report; the client gave up
  // 60 s of silence later, closed the connection and only then reported running.
  std::int64_t request_ms = 0;
  std::int64_t closed_ms = 0;
  for (const auto& e : EventsOf(base_)) {
    if (e.kind == ServerEvent::Kind::kReceived && request_ms == 0) request_ms = ToMs(e.time_ns);
    if (e.kind == ServerEvent::Kind::kPeerShutdown || e.kind == ServerEvent::Kind::kPeerReset) {
      closed_ms = ToMs(e.time_ns);
    }
  }
  ASSERT_NE(closed_ms, 0) << "the client never ended the connection";
  EXPECT_GE(closed_ms - request_ms, 60000 - 10);
  EXPECT_LE(closed_ms - request_ms, 60000 + Scaled(5) * 1000);
  EXPECT_LE(closed_ms, reports[2].time_ms + 1);
  EXPECT_EQ(Controller({"query"}).Line("query").substr(0, 13), "query state=4");

  // The stop ends the process: the manager's view (the process handle is signalled) and
  // Linux's (no process of the prefix runs ip.exe any more).
  const std::string prefix = Env("VENKOIP_E2E_DIR") + "/prefix";
  EXPECT_EQ(WineProcesses("ip.exe", prefix).size(), 1u) << "the running service is not seen in /proc";
  const auto stopped = Controller({"control", "1", "wait", "1", Ms(30), "waitexit", Ms(30)});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.Last();
  EXPECT_EQ(stopped.Line("waitexit"), "waitexit ok");
  const auto deadline = std::chrono::steady_clock::now() + Seconds(Scaled(10));
  while (!WineProcesses("ip.exe", prefix).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(WineProcesses("ip.exe", prefix).empty());
  ExpectReports(StatusReports(Log(), pid), {kStartPending1, kStartPending2, kRunning, {3, 7, 0}, {1, 7, 0}});
  EXPECT_TRUE(EventEntries(Log(), pid).empty());
  EXPECT_EQ(world->server->Connections(), base_ + 1);
}

}  // namespace
}  // namespace venkoip::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new venkoip::e2e::Suite);
  return RUN_ALL_TESTS();
}
