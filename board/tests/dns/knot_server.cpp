/*
 * Runs a throwaway Knot DNS server for a test: a key, a zone and a configuration go into a
 * temporary directory, and knotd runs as a child process on a loopback port. Each lookup forks a
 * kdig and parses its text, and starting depends on that same path, since the server counts as
 * ready once a lookup yields the zone's serial. The directory and the port outlast a stop, so a
 * later start serves from the same files on the same port.
 */
#include "knot_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace venkoip::board::test {

namespace {

constexpr const char* kKnotd = "/usr/sbin/knotd";
constexpr const char* kKdig = "/usr/bin/kdig";

// How long knotd may take to start or stop, however loaded the machine.
std::chrono::milliseconds Generous() {
  const char* scale = std::getenv("VENKOIP_TEST_TIME_SCALE");
  // A scale of 3 gives 60 s; unset, non-numeric, zero or negative values count as 1, so the limit
  // is at least 20 s.
  return std::chrono::milliseconds(20'000 * std::max(1, scale != nullptr ? std::atoi(scale) : 1));
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A loopback TCP port free a moment ago.
std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  // The port in the address is 0, so the kernel picks one and getsockname reads it back; if either
  // call fails the result is 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// A command's standard output, the command being the test's own words (no shell input).
std::string Output(const std::vector<std::string>& argv) {
  // The exit status is not passed on: a command that cannot be executed ends with 127 and looks
  // like one that printed nothing.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent had to close its own write end first, or the read below would never see end of
  // file.
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(pipe_fds[0]);
  // Waiting comes after reading to the end: a child with more output than the pipe holds would
  // block in its write and never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace

bool KnotServer::Installed() { return ::access(kKnotd, X_OK) == 0 && ::access(kKdig, X_OK) == 0; }

KnotServer::KnotServer(const std::string& zone, const std::string& key_text,
                       const std::vector<std::string>& only_names)
    : zone_(zone) {
  // mkdtemp fills in the X's in place, hence the mutable copy. If it fails, dir_ stays empty,
  // which makes Start() return false and leaves the destructor nothing to remove.
  std::string dir = (std::filesystem::temp_directory_path() / "venkoip-knot-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return;
  dir_ = dir;
  port_ = FreePort();
  WriteText(File("key.conf"), key_text);
  WriteText(File("zone.db"),
            "$ORIGIN " + zone + ".\n$TTL 60\n"
            "@ SOA ns hostmaster 1 3600 900 604800 60\n"
            "@ NS ns\n"
            "ns A 127.0.0.1\n");
  // The key's id is the first "id:" of its text.
  std::string key_id;
  std::istringstream lines(key_text);
  for (std::string line; std::getline(lines, line);) {
    if (const std::size_t at = line.find("id: "); at != std::string::npos && key_id.empty()) {
      // Skips the four characters of "id: ", so "  - id: test" gives "test"; the empty check above
      // makes the first match win.
      key_id = line.substr(at + 4);
    }
  }
  std::string owners;
  if (!only_names.empty()) {
    // Names "a" and "b" give "[a, b]", and only exactly these owners may be updated. Without names
    // the acl limits the record types alone.
    owners = "    update-owner: name\n    update-owner-match: equal\n    update-owner-name: [";
    for (std::size_t i = 0; i < only_names.size(); ++i) owners += (i ? ", " : "") + only_names[i];
    owners += "]\n";
  }
  // A zonefile-sync of -1 keeps knotd from writing updates back to zone.db, so that file stays as
  // written above.
  WriteText(File("knot.conf"),
            "server:\n"
            "  rundir: " + dir_ + "\n"
            "  listen: 127.0.0.1@" + std::to_string(port_) + "\n"
            "  background-workers: 1\n"
            "  tcp-workers: 1\n"
            "  udp-workers: 1\n"
            "log:\n"
            "  - target: stderr\n"
            "    any: info\n"
            "database:\n"
            "  storage: " + dir_ + "\n"
            "include: " + File("key.conf") + "\n"
            "acl:\n"
            "  - id: board\n"
            "    key: " + key_id + "\n"
            "    action: update\n"
            "    update-type: [A, AAAA, TXT]\n" + owners +
            "template:\n"
            "  - id: default\n"
            "    storage: " + dir_ + "\n"
            "    zonefile-sync: -1\n"
            "zone:\n"
            "  - domain: " + zone + "\n"
            "    file: zone.db\n"
            "    acl: board\n");
  Start();
}

bool KnotServer::Start() {
  if (dir_.empty()) return false;
  const std::string log = File("knotd.log");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
    // Appending keeps the output of earlier runs when the server is started again.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(out, 2);
    const std::string conf = File("knot.conf");
    ::execl(kKnotd, kKnotd, "-c", conf.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready once the zone's SOA is served.
  const auto deadline = std::chrono::steady_clock::now() + Generous();
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A knotd that exits early, say over a bad configuration, is reaped here and reported at once
    // instead of after the full time limit.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // The zone file starts at serial 1 and a failed lookup reads as 0, so any positive value means
    // the zone is served.
    if (Serial() > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

void KnotServer::Stop() {
  // Does nothing without a child; kill with 0 or -1 would signal a whole group of processes rather
  // than one.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + Generous();
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

KnotServer::~KnotServer() {
  // knotd must be gone before its directory is removed, as it keeps its database and log there.
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string KnotServer::Log() const {
  std::ifstream in(File("knotd.log"), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string KnotServer::Lookup(const std::string& name, const std::string& type) const {
  // One try of 5 s over TCP, so a silent server cannot hold up the caller for long.
  std::istringstream out(Output({kKdig, "@127.0.0.1", "-p", std::to_string(port_), "+tcp",
                                 "+short", "+timeout=5", "+retry=0", name, type}));
  std::vector<std::string> records;
  for (std::string line; std::getline(out, line);) {
    if (!line.empty() && line[0] != ';') records.push_back(line);
  }
  std::sort(records.begin(), records.end());
  std::string text;
  for (const std::string& record : records) text += (text.empty() ? "" : " ") + record;
  return text;
}

long KnotServer::Serial() const {
  std::istringstream soa(Lookup(zone_, "SOA"));
  std::string mname, rname;
  long serial = 0;
  // The short SOA form begins with the primary server, the mailbox and the serial; with an empty
  // answer the serial stays 0.
  soa >> mname >> rname >> serial;
  return serial;
}

}  // namespace venkoip::board::test
