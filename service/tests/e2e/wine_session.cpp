#include "wine_session.h"

#include <fcntl.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace venkoip::e2e {

namespace {

// A trace line: "1927.509:03c8:03e0:trace:service:SetServiceStatus ...". Splits off the time
// in milliseconds, the pid and what follows the thread id.
bool SplitTraceLine(const std::string& line, std::int64_t* time_ms, std::uint32_t* pid, std::string* rest) {
  const auto c1 = line.find(':');
  if (c1 == std::string::npos) return false;
  const auto c2 = line.find(':', c1 + 1);
  if (c2 == std::string::npos) return false;
  const auto c3 = line.find(':', c2 + 1);
  if (c3 == std::string::npos) return false;
  char* end = nullptr;
  const double seconds = std::strtod(line.c_str(), &end);
  if (end != line.c_str() + c1) return false;
  *time_ms = std::llround(seconds * 1000);
  *pid = static_cast<std::uint32_t>(std::strtoul(line.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 16));
  *rest = line.substr(c3 + 1);
  return true;
}

std::uint32_t Number(const std::string& text) {
  return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 0));
}

// Wine prints entry texts escaped: \r \n \t \" \\ and \XXXX for other characters.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'r') out += '\r';
    else if (c == 'n') out += '\n';
    else if (c == 't') out += '\t';
    else if (c == '"' || c == '\\') out += c;
    else if (i + 4 <= text.size()) {
      out += static_cast<char>(std::strtoul(text.substr(i, 4).c_str(), nullptr, 16));
      i += 3;
    }
  }
  return out;
}

std::string Tail(const std::string& text, std::size_t size) {
  return text.size() <= size ? text : text.substr(text.size() - size);
}

}  // namespace

std::string ReadFile(const std::string& path, std::size_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

double TimeScale() {
  if (const char* text = std::getenv("VENKOIP_TEST_TIME_SCALE")) {
    const double scale = std::atof(text);
    if (scale > 0) return scale;
  }
  return 1;
}

int Scaled(int seconds) { return static_cast<int>(std::ceil(seconds * TimeScale())); }

CommandResult RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         int timeout_s) {
  char out_path[] = "/tmp/venkoip-e2e-out-XXXXXX";
  char err_path[] = "/tmp/venkoip-e2e-err-XXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot create temporary files");

  std::vector<std::string> full = {"timeout", "-k", "5", std::to_string(timeout_s)};
  full.insert(full.end(), argv.begin(), argv.end());
  const pid_t child = fork();
  if (child == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    std::vector<char*> args;
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  CommandResult result;
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child) {
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(out_fd);
  close(err_fd);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  unlink(out_path);
  unlink(err_path);
  return result;
}

WineSession::WineSession(std::string dir)
    : dir_(std::move(dir)), prefix_(dir_ + "/prefix"), log_path_(dir_ + "/session.err") {}

WineSession::~WineSession() { Stop(); }

void WineSession::Start(bool settle_new_prefix) {
  // Every process this program starts from here on, and so every Wine process of the
  // session, runs without address-space randomisation. Debian's wine64 has no preloader to
  // reserve the fixed addresses of a Windows process before Linux lays it out: the loader
  // is linked at 0x7d000000, and Linux puts its heap anywhere up to 1 GB above it. A heap
  // that lands over the page Wine must map at 0x7ffe0000 ends the new process at once with
  // "failed to map the shared user data: c0000018" (seen here in one first boot of about 40,
  // where one of the boot's processes never started). Without randomisation the heap always
  // starts right after the loader, 48 MB below that page.
  const int current = personality(0xffffffff);
  if (current == -1 || personality(static_cast<unsigned long>(current) | ADDR_NO_RANDOMIZE) == -1)
    throw std::runtime_error("cannot turn off address-space randomisation for Wine");
  // A new prefix each run: nothing of an earlier run (a registration, settings) remains.
  RunCommand({"rm", "-rf", prefix_}, {}, 120);
  RunCommand({"mkdir", "-p", prefix_}, {}, 10);
  running_ = true;
  const auto env = std::map<std::string, std::string>{
      {"WINEPREFIX", prefix_}, {"WINEDLLOVERRIDES", "mscoree,mshtml="}, {"WINEDEBUG", "-all"}, {"WINEARCH", "win64"}};
  if (settle_new_prefix) {
    // The first boot's own output is kept beside the session's (first-boot.out, .err):
    // Wine's errors are what explain a failed boot.
    auto boot_env = env;
    boot_env["WINEDEBUG"] = "-all,+pid,+timestamp,err+all";
    const auto boot = RunCommand({"wineboot"}, boot_env, Scaled(300));
    std::ofstream(dir_ + "/first-boot.out", std::ios::binary) << boot.out;
    std::ofstream(dir_ + "/first-boot.err", std::ios::binary) << boot.err;
    if (boot.exit_code != 0)
      throw std::runtime_error("wineboot failed (" + std::to_string(boot.exit_code) + "): " + boot.err);
    if (RunCommand({"wineserver", "-w"}, env, Scaled(120)).exit_code != 0)
      throw std::runtime_error("the first boot's session did not end");
  }
  if (RunCommand({"wineserver", "-p"}, env, 30).exit_code != 0) throw std::runtime_error("wineserver -p failed");
  // The session's first command starts services.exe, which fixes WINEDEBUG and stderr for
  // every service of the session. Its output goes to files, never to a pipe: the services
  // keep these descriptors open until the session ends.
  const std::string command = "WINEDEBUG='-all,+pid,+timestamp,trace+service,+eventlog,fixme+advapi,err+winediag' "
                              "exec timeout " +
                              std::to_string(Scaled(300)) + " wineboot > '" + dir_ + "/session.out' 2> '" +
                              log_path_ + "'";
  const auto boot = RunCommand({"sh", "-c", command}, env, Scaled(310));
  if (boot.exit_code != 0)
    throw std::runtime_error("the session's wineboot failed (" + std::to_string(boot.exit_code) + "); see " +
                             log_path_ + ", which ends:\n" + Tail(ReadFile(log_path_), 8000));
}

void WineSession::Stop() {
  if (!running_) return;
  running_ = false;
  RunCommand({"wineserver", "-k"}, {{"WINEPREFIX", prefix_}}, 30);
}

CommandResult WineSession::Wine(const std::vector<std::string>& args, int timeout_s, const std::string& winedebug) {
  std::vector<std::string> argv = {"wine"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv,
                    {{"WINEPREFIX", prefix_},
                     {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                     {"WINEDEBUG", winedebug},
                     {"WINEARCH", "win64"}},
                    timeout_s);
}

std::string WineSession::DriveC(const std::string& relative) const { return prefix_ + "/drive_c/" + relative; }

std::string WineSession::Log(std::size_t offset) const { return ReadFile(log_path_, offset); }

std::size_t WineSession::LogSize() const {
  struct stat st {};
  return stat(log_path_.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

std::vector<StatusReport> StatusReports(const std::string& log, std::uint32_t pid) {
  std::vector<StatusReport> reports;
  const std::string marker = "trace:service:SetServiceStatus ";
  for (const auto& line : Lines(log)) {
    std::int64_t time_ms;
    std::uint32_t line_pid;
    std::string rest;
    if (!SplitTraceLine(line, &time_ms, &line_pid, &rest) || line_pid != pid) continue;
    if (rest.rfind(marker, 0) != 0) continue;
    std::istringstream fields(rest.substr(marker.size()));
    std::string handle, f[7];
    fields >> handle >> f[0] >> f[1] >> f[2] >> f[3] >> f[4] >> f[5] >> f[6];
    reports.push_back({time_ms, Number(f[0]), Number(f[1]), Number(f[2]), Number(f[3]), Number(f[4]), Number(f[5]),
                       Number(f[6])});
  }
  return reports;
}

std::vector<EventEntry> EventEntries(const std::string& log, std::uint32_t pid) {
  std::vector<EventEntry> entries;
  std::string source;
  EventEntry pending{};
  for (const auto& line : Lines(log)) {
    std::int64_t time_ms;
    std::uint32_t line_pid;
    std::string rest;
    if (!SplitTraceLine(line, &time_ms, &line_pid, &rest) || (pid != 0 && line_pid != pid)) continue;
    if (rest.rfind("fixme:advapi:RegisterEventSourceA (", 0) == 0) {
      // fixme:advapi:RegisterEventSourceA ((null),"NAME"): stub
      const auto open_quote = rest.find('"');
      const auto close_quote = rest.rfind('"');
      source = rest.substr(open_quote + 1, close_quote - open_quote - 1);
    } else if (rest.rfind("fixme:advapi:ReportEventA (", 0) == 0) {
      // fixme:advapi:ReportEventA (HANDLE,type,category,id,sid,strings,size,...): stub
      std::string args = rest.substr(rest.find('(') + 1);
      std::vector<std::string> parts;
      std::istringstream in(args);
      for (std::string part; std::getline(in, part, ',');) parts.push_back(part);
      pending = EventEntry{};
      if (parts.size() >= 6) {
        pending.type = Number(parts[1]);
        pending.category = Number(parts[2]);
        pending.event_id = Number(parts[3]);
        pending.strings = Number(parts[5]);
      }
    } else if (rest.rfind("err:eventlog:ReportEventW L\"", 0) == 0) {
      const auto begin = rest.find('"') + 1;
      const auto end = rest.rfind('"');
      pending.time_ms = time_ms;
      pending.source = source;
      pending.text = Unescape(rest.substr(begin, end - begin));
      entries.push_back(pending);
    }
  }
  return entries;
}

int SourcesClosed(const std::string& log, std::uint32_t pid) {
  int closed = 0;
  for (const auto& line : Lines(log)) {
    std::int64_t time_ms;
    std::uint32_t line_pid;
    std::string rest;
    if (SplitTraceLine(line, &time_ms, &line_pid, &rest) && line_pid == pid &&
        rest.rfind("fixme:advapi:DeregisterEventSource ", 0) == 0)
      ++closed;
  }
  return closed;
}

std::uint32_t ServicePid(const std::string& log, const std::string& name) {
  std::uint32_t pid = 0;
  const std::string marker = "trace:service:service_handle_control L\"" + name + "\" control 0 ";
  for (const auto& line : Lines(log)) {
    std::int64_t time_ms;
    std::uint32_t line_pid;
    std::string rest;
    if (SplitTraceLine(line, &time_ms, &line_pid, &rest) && rest.rfind(marker, 0) == 0) pid = line_pid;
  }
  return pid;
}

}  // namespace venkoip::e2e
