// The Windows Installer package of ip.exe under Wine's msiexec, as an administrator deploys
// it: installed with its properties and /qn, repaired and reinstalled without them,
// upgraded by a package of a higher version, refused when older, and removed. Everything
// is judged from outside: msiexec's exit codes and log, the registry, the service's record
// and state as the controller program reads them from the service control manager, the
// installed file, and the bytes that a scripted report server on 127.0.0.1:80 receives.
//
// Needs (scripts/test and packaging/msi/msi_tier.sh provide them): VENKOIP_MSI (the
// package of the project's version), VENKOIP_MSI_UPGRADE (the same source built with a
// higher version around an ip.exe of that version), VENKOIP_IP_EXE and
// VENKOIP_UPGRADE_IP_EXE (the programs in them), VENKOIP_CONTROLLER_EXE, VENKOIP_MSI_DIR (a
// folder for the Wine prefix, the session's output and msiexec's logs), the right to
// listen on port 80, and Wine. The tests run in order and build on each other, like the
// installations on one machine.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/wine_session.h"
#include "support/report_server.h"

namespace venkoip::e2e {
namespace {

using test::ReportServer;

const char kProgramFolder[] = "Program Files/VenkoIP";
const char kInstalledPath[] = "C:\\Program Files\\VenkoIP\\ip.exe";
const char kSettingsKey[] = "HKLM\\Software\\Venko Apps\\ip";
const char kUninstallKey[] = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
// Windows Installer's exit codes that an administrator sees.
constexpr int kSuccess = 0;
constexpr int kFatalError = 1603;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Ms(int seconds) { return std::to_string(Scaled(seconds) * 1000); }

std::string Request(const std::string& site, int interval) {
  return "GET /ip/auto.php?siteID=" + site + "&interval=" + std::to_string(interval) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html, */*\r\n"
         "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n";
}

struct Package {
  std::string path;          // on the Linux side
  std::string windows_path;  // as msiexec is given it
  std::string program;       // the ip.exe inside, on the Linux side
  std::string product_code;  // "{...}"
};

struct World {
  std::unique_ptr<WineSession> session;
  std::unique_ptr<ReportServer> server;
  std::string dir;
  std::string controller;
  Package current, upgrade;
  std::string install_record;  // the service's record as `ip.exe /INSTALL` writes it
  std::string setup_failure = "not set up";
};
World* world = nullptr;

struct Controlled {
  int exit_code;
  std::vector<std::string> lines;
  std::string err;

  std::string Last() const {
    if (!lines.empty()) return lines.back();
    return "no output, exit code " + std::to_string(exit_code) + ", stderr: " + err;
  }
  std::string Line(const std::string& prefix) const {
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
  }
};

Controlled Controller(std::vector<std::string> actions) {
  actions.insert(actions.begin(), world->controller);
  const auto result = world->session->Wine(actions, Scaled(300));
  Controlled controlled{result.exit_code, {}, result.err};
  for (auto line : Lines(result.out)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    controlled.lines.push_back(line);
  }
  return controlled;
}

// The service's record as the controller prints it. Wine's installer registers the
// program's path without the quotes that Windows Installer and `ip.exe /INSTALL` put
// around it; that one difference is taken out, every other field must be equal.
std::string Record(const std::vector<std::string>& lines) {
  std::string record;
  for (const auto& line : lines) {
    if (line.rfind("config ", 0) == 0) record = line;
  }
  const std::string unquoted = std::string("path=<") + kInstalledPath + ">";
  const auto at = record.find(unquoted);
  if (at != std::string::npos) record.replace(at, unquoted.size(), std::string("path=<\"") + kInstalledPath + "\">");
  return record;
}

// The package's product code, read from its Property table with msitools.
std::string ProductCode(const std::string& package) {
  const auto table = RunCommand({"msiinfo", "export", package, "Property"}, {}, 60);
  for (auto line : Lines(table.out)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("ProductCode\t", 0) == 0) return line.substr(12);
  }
  return "";
}

// The ip.exe processes in this network namespace (Linux's view: Wine's processes whose
// command line names the program).
int IpExeProcesses() {
  std::error_code error;
  const auto own = std::filesystem::read_symlink("/proc/self/ns/net", error);
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::filesystem::read_symlink(entry.path() / "ns/net", error) != own || error) continue;
    if (ReadFile((entry.path() / "cmdline").string()).find("ip.exe") != std::string::npos) ++count;
  }
  return count;
}

// Runs msiexec with the arguments, its verbose log in the session's folder as `log`;
// returns msiexec's whole exit code, or -1 when it could not be run or did not end.
struct Msiexec {
  int exit_code = -1;
  std::string log;  // the log's text, UTF-16 narrowed to bytes
};

Msiexec RunMsiexec(const std::string& args, const std::string& log) {
  const std::string log_path = world->session->DriveC(log);
  std::filesystem::remove(log_path);
  const auto run =
      Controller({"run", Ms(240), "msiexec " + args + " /l*v C:\\" + log});
  Msiexec result;
  const auto line = run.Line("run exit ");
  if (!line.empty()) result.exit_code = std::atoi(line.c_str() + 9);
  for (char c : ReadFile(log_path)) {
    if (c != '\0') result.log += c;
  }
  return result;
}

// The values under the key as `reg query` lists them: name -> "TYPE VALUE"; empty when
// the key is missing.
std::map<std::string, std::string> RegistryValues(const std::string& key) {
  std::map<std::string, std::string> values;
  const auto query = world->session->Wine({"reg", "query", key}, Scaled(60));
  if (query.exit_code != 0) return values;
  for (auto line : Lines(query.out)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("    ", 0) != 0) continue;
    std::istringstream fields(line);
    std::string name, type, value;
    fields >> name >> type;
    std::getline(fields, value);
    const auto start = value.find_first_not_of(' ');
    values[name] = type + " " + (start == std::string::npos ? "" : value.substr(start));
  }
  return values;
}

bool KeyExists(const std::string& key) {
  return world->session->Wine({"reg", "query", key}, Scaled(60)).exit_code == 0;
}

// The services whose program is an ip.exe: the names of the keys under Services whose
// ImagePath names it.
int ServicesRunningIpExe() {
  const auto query = world->session->Wine(
      {"reg", "query", "HKLM\\System\\CurrentControlSet\\Services", "/s", "/v", "ImagePath"}, Scaled(60));
  int count = 0;
  for (const auto& line : Lines(query.out)) {
    if (line.find("ImagePath") != std::string::npos && line.find("ip.exe") != std::string::npos) ++count;
  }
  return count;
}

std::map<std::string, std::string> Settings(const std::string& site, const std::string& interval) {
  return {{"siteID", "REG_SZ " + site}, {"host", "REG_SZ 127.0.0.1"}, {"interval", "REG_SZ " + interval}};
}

class Suite : public ::testing::Environment {
 public:
  void SetUp() override {
    world = new World;
    world->dir = Env("VENKOIP_MSI_DIR");
    world->controller = Env("VENKOIP_CONTROLLER_EXE");
    world->current = {Env("VENKOIP_MSI"), "", Env("VENKOIP_IP_EXE"), ""};
    world->upgrade = {Env("VENKOIP_MSI_UPGRADE"), "", Env("VENKOIP_UPGRADE_IP_EXE"), ""};
    for (const auto* value : {&world->dir, &world->controller, &world->current.path, &world->current.program,
                              &world->upgrade.path, &world->upgrade.program}) {
      if (value->empty()) {
        world->setup_failure = "set VENKOIP_MSI, VENKOIP_MSI_UPGRADE, VENKOIP_IP_EXE, VENKOIP_UPGRADE_IP_EXE, "
                               "VENKOIP_CONTROLLER_EXE and VENKOIP_MSI_DIR";
        return;
      }
    }
    try {
      world->server = std::make_unique<ReportServer>(ReportServer::Options{.address = "127.0.0.1", .port = 80});
      world->server->Start();
      world->session = std::make_unique<WineSession>(world->dir);
      world->session->Start(/*settle_new_prefix=*/true);
      for (auto* package : {&world->current, &world->upgrade}) {
        const auto name = std::filesystem::path(package->path).filename().string();
        std::filesystem::copy_file(package->path, world->session->DriveC(name));
        package->windows_path = "C:\\" + name;
        package->product_code = ProductCode(package->path);
        if (package->product_code.size() != 38) throw std::runtime_error("no product code beside " + package->path);
      }
      // The record that the program's own switch writes, for the same path, to compare
      // the package's with.
      const auto folder = world->session->DriveC(kProgramFolder);
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(world->current.program, folder + "/ip.exe");
      const auto installed = world->session->Wine({kInstalledPath, "/INSTALL", "/SILENT"}, Scaled(60));
      const auto record = Controller({"config"});
      world->session->Wine({kInstalledPath, "/UNINSTALL", "/SILENT"}, Scaled(60));
      std::filesystem::remove_all(folder);
      if (installed.exit_code != 0 || record.exit_code != 0) {
        world->setup_failure = "ip.exe /INSTALL /SILENT: " + record.Last() + " " + installed.err;
        return;
      }
      world->install_record = record.Line("config ");
      if (world->install_record.find(std::string("path=<\"") + kInstalledPath + "\">") == std::string::npos) {
        world->setup_failure = "ip.exe /INSTALL registered another path: " + world->install_record;
        return;
      }
      if (Controller({"query"}).Line("query error 1060").empty()) {
        world->setup_failure = "the service registered by /INSTALL is still there";
        return;
      }
      world->setup_failure.clear();
    } catch (const std::exception& e) {
      world->setup_failure = e.what();
    }
  }

  void TearDown() override {
    if (world->session) world->session->Stop();
    if (world->server) world->server->Stop();
    delete world;
    world = nullptr;
  }
};

class InstallerPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world != nullptr && world->setup_failure.empty()) << (world ? world->setup_failure : "");
    base_ = world->server->Connections();
  }

  // The service runs (or reaches running within the deadline); returns its process id.
  std::string Running() {
    const auto state = Controller({"wait", "4", Ms(60)});
    EXPECT_EQ(state.exit_code, 0) << state.Last();
    const auto line = state.Line("wait ok ");
    const auto pid = line.find("pid=");
    return pid == std::string::npos ? "" : line.substr(pid + 4);
  }

  int base_ = 0;
};

TEST_F(InstallerPackage, InstallWithPropertiesRegistersTheServiceWritesTheSettingsAndStartsIt) {
  const auto install = RunMsiexec(
      "/i " + world->current.windows_path + " SITEID=msi-site HOST=127.0.0.1 INTERVAL=15 /qn", "install.log");
  ASSERT_EQ(install.exit_code, kSuccess) << install.log;

  EXPECT_EQ(Record(Controller({"config"}).lines), world->install_record);
  EXPECT_EQ(RegistryValues(kSettingsKey), Settings("msi-site", "15"));
  EXPECT_FALSE(Running().empty());
  // The first report goes out as the service starts, with the values given.
  ASSERT_TRUE(world->server->WaitForConnectionsClosed(base_ + 1, std::chrono::seconds(60)));
  EXPECT_EQ(world->server->Received(base_), Request("msi-site", 15));
  EXPECT_EQ(ReadFile(world->session->DriveC(kProgramFolder) + "/ip.exe"), ReadFile(world->current.program));
  EXPECT_TRUE(KeyExists(kUninstallKey + world->current.product_code));
}

// A repair (every component reinstalled, the registry rewritten: what `msiexec /f` does)
// and a second installation, neither with properties, after the administrator changed
// one value by hand: every value stays as it is now. Wine's `msiexec /f` itself fails with
// 1 for any product, so the repair is asked for with the REINSTALL properties.
//
// Both stop the service and start it again. Windows Installer waits for the service to
// have stopped before it goes on; Wine's goes on as soon as the stop request is delivered,
// and its StartServices follows 10 to 40 ms later. When ip.exe takes longer than that to
// report stopped (its stop-pending to stopped step takes 2 to 17 ms here), the start finds
// it still stop-pending and fails, and msiexec ends with 1627 (about one run in twenty). So
// the service is stopped before each run, and the package must start it again.
TEST_F(InstallerPackage, RepairAndReinstallWithoutPropertiesKeepThePresentValues) {
  ASSERT_EQ(world->session->Wine({"reg", "add", kSettingsKey, "/v", "interval", "/t", "REG_SZ", "/d", "20", "/f"},
                                 Scaled(60))
                .exit_code,
            0);
  struct Case {
    const char* label;
    std::string args;
  };
  const Case cases[] = {
      {"repair", "/i " + world->current.windows_path + " REINSTALL=ALL REINSTALLMODE=vomus /qn"},
      {"installation again", "/i " + world->current.windows_path + " /qn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto stopped = Controller({"control", "1", "wait", "1", Ms(60)});
    ASSERT_EQ(stopped.exit_code, 0) << stopped.Last();
    const auto run = RunMsiexec(c.args, "repair.log");
    EXPECT_EQ(run.exit_code, kSuccess) << run.log;
    EXPECT_EQ(RegistryValues(kSettingsKey), Settings("msi-site", "20"));
    EXPECT_EQ(Record(Controller({"config"}).lines), world->install_record);
    EXPECT_FALSE(Running().empty());
  }
  EXPECT_EQ(ServicesRunningIpExe(), 1);
}

TEST_F(InstallerPackage, UpgradeRunsTheNewProgramAndKeepsTheValues) {
  const auto before = Running();
  const auto upgrade = RunMsiexec("/i " + world->upgrade.windows_path + " /qn", "upgrade.log");
  ASSERT_EQ(upgrade.exit_code, kSuccess) << upgrade.log;

  const auto installed = ReadFile(world->session->DriveC(kProgramFolder) + "/ip.exe");
  EXPECT_EQ(installed, ReadFile(world->upgrade.program));
  EXPECT_NE(installed, ReadFile(world->current.program));
  EXPECT_EQ(RegistryValues(kSettingsKey), Settings("msi-site", "20"));
  // One service, registered as before, run by a new process of the new program, whose
  // start cycle reports with the values kept.
  EXPECT_EQ(ServicesRunningIpExe(), 1);
  EXPECT_EQ(Record(Controller({"config"}).lines), world->install_record);
  const auto after = Running();
  EXPECT_EQ(IpExeProcesses(), 1);
  EXPECT_NE(after, before);
  ASSERT_TRUE(world->server->WaitUntil(
      [&](const std::vector<test::ServerEvent>& events) {
        std::map<int, std::string> received;
        for (const auto& e : events) {
          if (e.connection >= base_ && e.kind == test::ServerEvent::Kind::kReceived) received[e.connection] += e.bytes;
        }
        for (const auto& [connection, bytes] : received) {
          if (bytes == Request("msi-site", 20)) return true;
        }
        return false;
      },
      std::chrono::seconds(60)))
      << "no report with the values kept after the upgrade";
  // The product is now the new version only, as a detection by product code sees it.
  EXPECT_TRUE(KeyExists(kUninstallKey + world->upgrade.product_code));
  EXPECT_FALSE(KeyExists(kUninstallKey + world->current.product_code));
}

TEST_F(InstallerPackage, AnOlderVersionIsRefusedOverANewerOne) {
  const auto older = RunMsiexec("/i " + world->current.windows_path + " SITEID=other /qn", "older.log");
  EXPECT_EQ(older.exit_code, kFatalError);
  // The launch condition stops it before anything is changed. Windows shows and logs its
  // message; Wine's installer logs only the failed action, so the message is read from the
  // package.
  EXPECT_NE(older.log.find("LaunchConditions. Return value"), std::string::npos) << older.log;
  EXPECT_EQ(older.log.find("InstallInitialize"), std::string::npos) << older.log;
  const auto conditions = RunCommand({"msiinfo", "export", world->current.path, "LaunchCondition"}, {}, 60);
  EXPECT_NE(conditions.out.find("NOT WIX_DOWNGRADE_DETECTED\tA newer version of VenkoIP is already installed on "
                                "this computer. To install this older version, uninstall the newer one first."),
            std::string::npos)
      << conditions.out;
  EXPECT_EQ(ReadFile(world->session->DriveC(kProgramFolder) + "/ip.exe"), ReadFile(world->upgrade.program));
  EXPECT_EQ(RegistryValues(kSettingsKey), Settings("msi-site", "20"));
  EXPECT_FALSE(KeyExists(kUninstallKey + world->current.product_code));
  EXPECT_FALSE(Running().empty());
}

// Removal by product code, as deployment tools do: the service is stopped and removed,
// the program and the settings key are gone. After one removal in 100, ip.exe was still
// there while msiexec reported success: as in the repair, Wine's installer does not wait
// for the service to stop, so the ending process most likely still held the file when
// RemoveFiles ran. So the service is stopped, and its process has ended, before the
// removal.
TEST_F(InstallerPackage, UninstallRemovesTheServiceTheProgramAndTheSettings) {
  ASSERT_FALSE(Running().empty());
  const auto stopped = Controller({"control", "1", "wait", "1", Ms(60), "waitexit", Ms(60)});
  ASSERT_EQ(stopped.exit_code, 0) << stopped.Last();
  const auto removal = RunMsiexec("/x " + world->upgrade.product_code + " /qn", "uninstall.log");
  ASSERT_EQ(removal.exit_code, kSuccess) << removal.log;
  for (const char* action : {"StopServices", "DeleteServices", "RemoveRegistryValues", "RemoveFiles"}) {
    EXPECT_NE(removal.log.find(std::string(": ") + action + "."), std::string::npos) << action << "\n" << removal.log;
  }
  EXPECT_NE(Controller({"query"}).Line("query error 1060"), "") << "the service is still registered";
  EXPECT_EQ(ServicesRunningIpExe(), 0);
  EXPECT_FALSE(std::filesystem::exists(world->session->DriveC(kProgramFolder) + "/ip.exe")) << removal.log;
  EXPECT_FALSE(KeyExists(kSettingsKey));
  EXPECT_FALSE(KeyExists(kUninstallKey + world->upgrade.product_code));
  EXPECT_EQ(IpExeProcesses(), 0);
  // Removing it again: the product is not installed.
  const auto again = RunMsiexec("/x " + world->upgrade.product_code + " /qn", "uninstall-again.log");
  EXPECT_EQ(again.exit_code, 1605);
}

}  // namespace
}  // namespace venkoip::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new venkoip::e2e::Suite);
  return RUN_ALL_TESTS();
}
