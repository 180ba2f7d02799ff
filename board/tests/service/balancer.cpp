/*
 * Writes a haproxy configuration, runs haproxy as a child process and reads its state back over a
 * Unix socket. The constructor does not wait for haproxy to be ready, so callers poll
 * ServerStatus(), which parses the answer Admin() fetches. A failed start shows only as empty
 * answers and in the log. Stop() ends and reaps the child, and the destructor relies on it.
 */
#include "balancer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "board_process.h"

namespace venkoip::board::test {

namespace {

using std::chrono::seconds;

constexpr const char* kDefaults = R"(defaults
    mode http
    timeout connect 5s
    timeout client 20s
    timeout server 20s
    option httpchk GET /healthz
    http-check expect status 200
    default-server check inter 100ms fall 2 rise 1

)";

}  // namespace

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Continues after the inserted text, so a `to` that contains `from` is not replaced again.
    // `from` must not be empty, or the loop would never end.
    at += to.size();
  }
  return text;
}

Balancer::Balancer(const std::string& dir, const std::string& sections)
    : dir_(dir), log_path_(dir + "/haproxy.log") {
  const std::string config_path = dir + "/haproxy.cfg";
  {
    // The inner scope closes the stream, so the whole configuration is on disk before the child
    // reads it.
    std::ofstream config(config_path);
    config << "global\n    maxconn 200\n    stats socket " << dir
           << "/admin.sock mode 600 level admin\n";
    if (::geteuid() == 0) config << "    user nobody\n    group nogroup\n";
    config << "\n" << kDefaults << sections;
  }
  const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = ::fork();
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execlp("haproxy", "haproxy", "-db", "-f", config_path.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(log);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Balancer::~Balancer() { Stop(); }

std::string Balancer::Log() const { return FileText(log_path_); }

std::string Balancer::Admin(const std::string& command) const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = dir_ + "/admin.sock";
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, (command + "\n").data(), command.size() + 1, MSG_NOSIGNAL) ==
          static_cast<ssize_t>(command.size() + 1)) {
    pollfd readable{fd, POLLIN, 0};
    char chunk[4096];
    // The limit applies to each wait, not to the whole answer; normally haproxy closing the
    // connection after one command ends the loop.
    while (::poll(&readable, 1, static_cast<int>(Scaled(seconds(5)).count())) == 1) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

std::map<std::string, std::string> Balancer::ServerStatus() const {
  std::map<std::string, std::string> status;
  std::istringstream lines(Admin("show stat"));
  std::string line;
  int column = -1;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    std::istringstream cells(line.rfind("# ", 0) == 0 ? line.substr(2) : line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    // The "# " line names the columns, so the status position is looked up rather than fixed. A
    // later row "text,board,...,UP" becomes "text/board" -> "UP".
    if (line.rfind("# ", 0) == 0) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == "status") column = static_cast<int>(i);
      }
    } else if (column >= 0 && fields.size() > static_cast<std::size_t>(column) &&
               fields[1] != "FRONTEND" && fields[1] != "BACKEND") {
      status[fields[0] + "/" + fields[1]] = fields[column];
    }
  }
  return status;
}

int Balancer::Stop() {
  // Also guards the kill below: with pid_ at -1 it would signal every process it may reach.
  if (pid_ <= 0) return -1;
  // A pidfd turns readable when the process exits, which gives a wait with a time limit. If it
  // cannot be opened, in_time is false and SIGKILL follows at once.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  ::kill(pid_, SIGTERM);
  pollfd ended{pidfd, POLLIN, 0};
  const bool in_time =
      pidfd >= 0 && ::poll(&ended, 1, static_cast<int>(Scaled(seconds(10)).count())) == 1;
  if (pidfd >= 0) ::close(pidfd);
  if (!in_time) ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return in_time ? status : -1;
}

}  // namespace venkoip::board::test
