// Installs and removes the service by running the program under test (its path in the
// environment variable VENKOIP_PROGRAM) as a user would, and observes the outcome from
// outside: the service control manager's record through QueryServiceConfigA, and every
// MessageBoxA call through Wine's relay trace of the program's run, so that the exact dialog
// texts are checked even without a display.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system_text.h"

namespace venkoip {
namespace {

// MB_OK is zero, so these come to 0x2040 and 0x2010, the numbers the trace is compared with.
constexpr UINT kSuccessFlags = MB_OK | MB_ICONINFORMATION | MB_TASKMODAL;
constexpr UINT kFailureFlags = MB_OK | MB_ICONERROR | MB_TASKMODAL;

// Factor for the deadlines, for slow machines: 2.5 turns 60000 ms into 150000 ms. A value that is
// unset, zero, negative or no number gives 1.0, since atof returns 0 for text it cannot read.
double TimeScale() {
  const char* scale = std::getenv("VENKOIP_TEST_TIME_SCALE");
  return scale != nullptr && std::atof(scale) > 0 ? std::atof(scale) : 1.0;
}

// A Unix path (as CMake knows the program) becomes the Windows path of Wine's drive Z:.
std::string WindowsPath(std::string path) {
  // "/build/ip.exe" becomes "Z:\build\ip.exe"; a path that already has a drive only gets its
  // slashes turned.
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Empty when the variable is not set, which SetUp reports before a test tries to run anything.
std::string ProgramPath() {
  const char* program = std::getenv("VENKOIP_PROGRAM");
  return program != nullptr ? WindowsPath(program) : std::string();
}

// The arguments of one call. The owner stays text as the trace prints it, so no owner is
// "00000000".
struct MessageBoxCall {
  std::string owner;
  std::string text;
  std::string caption;
  UINT flags = 0;
  bool operator==(const MessageBoxCall&) const = default;
};

// Lets GoogleTest print a call in a failed comparison; std::dec puts the stream back, as std::hex
// would stay in force for later numbers.
std::ostream& operator<<(std::ostream& out, const MessageBoxCall& call) {
  return out << "{" << call.owner << ", \"" << call.text << "\", \"" << call.caption << "\", 0x"
             << std::hex << call.flags << std::dec << "}";
}

// What is known of a finished run. The last two fields are derived from trace, which holds only
// the lines of that process.
struct ProgramRun {
  DWORD exit_code = 0;
  std::string trace;
  std::vector<MessageBoxCall> message_boxes;
  bool window_attempted = false;  // err:winediag:nodrv_CreateWindow: a window without display
};

// Reads one quoted, escaped string of the relay trace starting at text[pos] == '"'.
std::string ReadQuoted(const std::string& text, std::size_t& pos) {
  std::string value;
  // The first step skips the opening quote, and the loop stops at a quote that no backslash
  // precedes.
  for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (text[pos] != '\\' || pos + 1 >= text.size()) {
      value += text[pos];
      continue;
    }
    const char escaped = text[++pos];
    switch (escaped) {
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      // Two hex digits follow: "\xe9" gives the byte 0xE9. Adding 2 leaves pos on the second
      // digit, and the loop steps on from there.
      case 'x':
        value += static_cast<char>(std::stoi(text.substr(pos + 1, 2), nullptr, 16));
        pos += 2;
        break;
      // Covers \" and \\, which stand for the second character, so an escaped quote does not end
      // the string.
      default: value += escaped;
    }
  }
  // Leaves pos behind the closing quote; ParseMessageBoxes goes on searching from there.
  ++pos;
  return value;
}

// "Call user32.MessageBoxA(OWNER,PTR "TEXT",PTR "CAPTION",FLAGS) ret=..."
std::vector<MessageBoxCall> ParseMessageBoxes(const std::string& trace) {
  static const std::string kCall = "Call user32.MessageBoxA(";
  std::vector<MessageBoxCall> calls;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find(kCall);
    if (start == std::string::npos) continue;
    MessageBoxCall call;
    std::size_t pos = start + kCall.size();
    const auto comma = line.find(',', pos);
    call.owner = line.substr(pos, comma - pos);
    // Jumps over the pointer value printed before the text.
    pos = line.find('"', comma);
    call.text = ReadQuoted(line, pos);
    // pos is already behind the text, so the next quote opens the caption, even if the text had
    // escaped quotes in it.
    pos = line.find('"', pos);
    call.caption = ReadQuoted(line, pos);
    // The rest reads like ",00002040) ret=...": one character on skips the comma, and stoul stops
    // at the bracket.
    call.flags = static_cast<UINT>(std::stoul(line.substr(pos + 1), nullptr, 16));
    calls.push_back(call);
  }
  return calls;
}

// The file that receives Wine's trace of this program and of the programs it starts (Wine
// leaves a child's Unix stderr as it was, whatever handles CreateProcessA passes): the test
// command starts this program with WINEDEBUG set and its stderr in VENKOIP_TRACE_FILE.
std::string TraceFile() {
  const char* file = std::getenv("VENKOIP_TRACE_FILE");
  return file != nullptr ? WindowsPath(file) : std::string();
}

// The lines of the trace that the process wrote ("pid:tid:..." with WINEDEBUG's +pid).
std::string LinesOfProcess(const std::string& trace, DWORD pid) {
  char prefix[16];
  // At least four hex digits and a colon: process 0x3c gives "003c:". The colon keeps a longer
  // number with the same first digits from matching, and the buffer has room for the eight digits
  // a DWORD can need.
  std::snprintf(prefix, sizeof prefix, "%04lx:", static_cast<unsigned long>(pid));
  std::string lines;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) lines += line + "\n";
  }
  return lines;
}

// Runs the program with the arguments and waits for its end.
ProgramRun RunProgram(const std::string& program, const std::string& args) {
  ProgramRun run;
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The program's path is quoted because it may contain blanks. The string must not be const, as
  // CreateProcessA takes a writable command line.
  std::string command = "\"" + program + "\" " + args;
  const BOOL started = CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                                      nullptr, nullptr, &startup, &process);
  EXPECT_TRUE(started) << "CreateProcessA(" << program << ") failed: " << GetLastError();
  // The expectation above has already failed the test; there is no process to wait for and no
  // handle to close.
  if (!started) return run;
  const DWORD deadline = static_cast<DWORD>(60000 * TimeScale());
  EXPECT_EQ(WaitForSingleObject(process.hProcess, deadline), WAIT_OBJECT_0) << command;
  GetExitCodeProcess(process.hProcess, &run.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Read only after the wait, when the program has written its lines. The file also holds the
  // lines of earlier runs and of other processes, so it is filtered by process ID.
  std::ifstream file(TraceFile(), std::ios::binary);
  const std::string trace{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  run.trace = LinesOfProcess(trace, process.dwProcessId);
  run.message_boxes = ParseMessageBoxes(run.trace);
  run.window_attempted = run.trace.find("err:winediag:nodrv_CreateWindow") != std::string::npos;
  return run;
}

// A copy of the record that owns its strings, so that two can be compared with == after the query
// buffer is gone.
struct ServiceConfig {
  DWORD service_type = 0;
  DWORD start_type = 0;
  DWORD error_control = 0;
  std::string binary_path;
  std::string load_order_group;
  DWORD tag = 0;
  std::string dependencies;  // the double-zero-terminated list, terminators included
  std::string account;
  std::string display_name;
  bool operator==(const ServiceConfig&) const = default;
};

// The service's record as the service control manager reads it back, or none when the
// service cannot be opened: then the error is stored in *open_error, or, without
// open_error, expected to be 1060 (no such service).
std::optional<ServiceConfig> QueryConfig(DWORD* open_error = nullptr) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  EXPECT_NE(manager, nullptr) << GetLastError();
  SC_HANDLE service = OpenServiceA(manager, "VenkoIP", SERVICE_QUERY_CONFIG);
  if (service == nullptr) {
    const DWORD error = GetLastError();
    if (open_error != nullptr) {
      *open_error = error;
    } else {
      // Without open_error the caller expects the service to be absent, so a different reason
      // fails the test here.
      EXPECT_EQ(error, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    }
    CloseServiceHandle(manager);
    return std::nullopt;
  }
  DWORD needed = 0;
  // Meant to fail: with no buffer it only reports the size needed. The second call then fills a
  // buffer of that size with the structure and the strings its pointers lead to, which is why they
  // are copied out below.
  QueryServiceConfigA(service, nullptr, 0, &needed);
  std::vector<char> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  EXPECT_TRUE(QueryServiceConfigA(service, config, needed, &needed)) << GetLastError();
  ServiceConfig result;
  result.service_type = config->dwServiceType;
  result.start_type = config->dwStartType;
  result.error_control = config->dwErrorControl;
  // "(null)" keeps a missing string apart from an empty one, which the comparison with Expected
  // would otherwise mix up.
  result.binary_path = config->lpBinaryPathName ? config->lpBinaryPathName : "(null)";
  result.load_order_group = config->lpLoadOrderGroup ? config->lpLoadOrderGroup : "(null)";
  result.tag = config->dwTagId;
  if (config->lpDependencies != nullptr) {
    // Steps from name to name until it meets the empty one that ends the list. For "a\0b\0\0" end
    // moves from 0 to 2 to 4, and the four characters before it are kept; an empty list gives an
    // empty string.
    const char* end = config->lpDependencies;
    while (*end != '\0') end += std::strlen(end) + 1;
    result.dependencies.assign(config->lpDependencies, static_cast<std::size_t>(end - config->lpDependencies));
  }
  result.account = config->lpServiceStartName ? config->lpServiceStartName : "(null)";
  result.display_name = config->lpDisplayName ? config->lpDisplayName : "(null)";
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

// Used before and after each test and between table rows, so a missing service is a normal case
// and reports nothing. The handles have to be closed, because a deleted service stays registered
// while one is open.
void DeleteIfPresent() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceA(manager, "VenkoIP", DELETE);
  if (service != nullptr) {
    DeleteService(service);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

// False for any failure to open the key, not only when it is missing.
bool KeyExists(const char* path) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Takes the system's wording from SystemMessageText instead of spelling it out, as it differs
// between systems and languages. The number is printed unsigned here, which equals the signed form
// for the small codes the tests use.
std::string FailureText(const char* verb, DWORD code) {
  return std::string("Service \"VenkoIP\" failed to ") + verb + " with error: \"System Error.  Code: " +
         std::to_string(code) + ".\r\n" + SystemMessageText(code) + "\"";
}

// Gives each test a machine without the service and removes what the test leaves. The service name
// is shared by the whole machine, so these tests must not run side by side.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp keeps the test body from running, so the tests can count on both
    // variables and on the service being absent.
    ASSERT_FALSE(program_.empty()) << "VENKOIP_PROGRAM is not set";
    ASSERT_FALSE(TraceFile().empty()) << "VENKOIP_TRACE_FILE is not set";
    DeleteIfPresent();
    ASSERT_FALSE(QueryConfig().has_value()) << "a service VenkoIP is left from before";
  }
  // Runs also when an assertion has ended the test early.
  void TearDown() override { DeleteIfPresent(); }

  // The record an install of the program at path must leave. The path is registered in quotes, and
  // LocalSystem is what the service control manager fills in when no account is given.
  ServiceConfig Expected(const std::string& path) const {
    ServiceConfig config;
    config.service_type = 0x110;
    config.start_type = 2;
    config.error_control = 1;
    config.binary_path = "\"" + path + "\"";
    config.load_order_group = "";
    config.tag = 0;
    config.dependencies = "";
    config.account = "LocalSystem";
    config.display_name = "VenkoIP";
    return config;
  }

  std::string program_ = ProgramPath();
};

struct InstallCase {
  const char* label;
  const char* args;
  bool copy_to_folder_with_blanks;
};

const InstallCase kInstallCases[] = {
    {"install, silent", "/INSTALL /SILENT", false},
    {"lower case with dashes", "-install -silent", false},
    {"install wins over uninstall", "/INSTALL /UNINSTALL /SILENT", false},
    {"switches among other arguments", "x /SILENT \"a b\" /Install", false},
    {"a path with blanks", "/INSTALL /SILENT", true},
};

TEST_F(Registration, SilentInstallRegistersExactlyTheRecordAndShowsNothing) {
  for (const auto& c : kInstallCases) {
    SCOPED_TRACE(c.label);
    std::string program = program_;
    if (c.copy_to_folder_with_blanks) {
      // The result is not checked, since the folder may be there from an earlier run; if it cannot
      // be made, the copy below fails. FALSE lets that copy replace an older one.
      CreateDirectoryA("C:\\Program Files\\VenkoIP Test Folder", nullptr);
      program = "C:\\Program Files\\VenkoIP Test Folder\\ip.exe";
      ASSERT_TRUE(CopyFileA(program_.c_str(), program.c_str(), FALSE)) << GetLastError();
    }
    const ProgramRun run = RunProgram(program, c.args);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.message_boxes, std::vector<MessageBoxCall>{});
    // Catches a window opened by other means than MessageBoxA, which the list of calls would miss.
    EXPECT_FALSE(run.window_attempted) << run.trace;
    const auto config = QueryConfig();
    ASSERT_TRUE(config.has_value());
    // Compares with the path that was started, so the row with the copy shows that the program
    // registers its own location.
    EXPECT_EQ(*config, Expected(program));
    // The next row needs a free name, or its install would fail with 1073.
    DeleteIfPresent();
  }
}

TEST_F(Registration, NothingElseIsRegistered) {
  ASSERT_EQ(RunProgram(program_, "/INSTALL /SILENT").exit_code, 0u);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceA(manager, "VenkoIP", SERVICE_QUERY_CONFIG);
  ASSERT_NE(service, nullptr);
  char buffer[8192];
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION,
                                   reinterpret_cast<BYTE*>(buffer), sizeof buffer, &needed))
      << GetLastError();
  const auto* description = reinterpret_cast<SERVICE_DESCRIPTIONA*>(buffer);
  // A null pointer and an empty string both mean that there is no description.
  EXPECT_TRUE(description->lpDescription == nullptr || *description->lpDescription == '\0');
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  // Keys of this kind appear when a program registers itself as a source of the event log.
  EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VenkoIP"));
  EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\ip.exe"));
  EXPECT_FALSE(KeyExists("SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\VenkoIP"));
  // No recovery actions: Wine stores them, when set, as the value FailureActions.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VenkoIP", 0,
                          KEY_READ, &key),
            static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(RegQueryValueExA(key, "FailureActions", nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegQueryValueExA(key, "Description", nullptr, nullptr, nullptr, nullptr),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(key);
}

TEST_F(Registration, InstallShowsTheSuccessDialog) {
  const ProgramRun run = RunProgram(program_, "/INSTALL");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.message_boxes,
            (std::vector<MessageBoxCall>{
                {"00000000", "Service installed successfully", "Information", kSuccessFlags}}));
  // An empty optional never equals a value, so this also fails when the service is missing.
  EXPECT_EQ(QueryConfig(), Expected(program_));
}

TEST_F(Registration, ASecondInstallFailsWith1073AndLeavesTheServiceUnchanged) {
  ASSERT_EQ(RunProgram(program_, "/INSTALL /SILENT").exit_code, 0u);
  const auto before = QueryConfig();
  ASSERT_TRUE(before.has_value());
  // The second round shows that /SILENT does not hide a failure.
  for (const char* args : {"/INSTALL", "/INSTALL /SILENT"}) {
    SCOPED_TRACE(args);
    const ProgramRun run = RunProgram(program_, args);
    // The exit code is 0 although the install failed: the dialog is the only sign of the error.
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.message_boxes, (std::vector<MessageBoxCall>{
                                     {"00000000", FailureText("install", 1073), "Error",
                                      kFailureFlags}}));
    // The whole record is compared, so a failed install may not change a single field of the
    // existing one.
    EXPECT_EQ(QueryConfig(), before);
  }
}

// SetUp has made sure that there is no service, so both spellings of the switch must end in the
// same error box, the silent one too.
TEST_F(Registration, RemovingAMissingServiceFailsWith1060) {
  for (const char* args : {"/UNINSTALL", "-uninstall -silent"}) {
    SCOPED_TRACE(args);
    const ProgramRun run = RunProgram(program_, args);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.message_boxes, (std::vector<MessageBoxCall>{
                                     {"00000000", FailureText("uninstall", 1060), "Error",
                                      kFailureFlags}}));
  }
}

TEST_F(Registration, RemovalDeletesTheServiceWithItsDialogUnlessSilent) {
  struct Case {
    const char* args;
    std::vector<MessageBoxCall> boxes;
  };
  const Case cases[] = {
      {"/UNINSTALL",
       {{"00000000", "Service uninstalled successfully", "Information", kSuccessFlags}}},
      {"/Uninstall /Silent", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Installed anew for each row, as the row before has removed the service.
    ASSERT_EQ(RunProgram(program_, "/INSTALL /SILENT").exit_code, 0u);
    ASSERT_TRUE(QueryConfig().has_value());
    const ProgramRun run = RunProgram(program_, c.args);
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.message_boxes, c.boxes);
    EXPECT_FALSE(QueryConfig().has_value());
  }
}

// Without a switch the program tries to run as the service, which Wine refuses (1063) only
// after about 10 s, so one case stands for the table of the unit tier.
TEST_F(Registration, WithoutASwitchNothingIsInstalledAndNothingShown) {
  // "install" lacks the dash or slash and is no switch, and /SILENT alone asks for nothing.
  const ProgramRun run = RunProgram(program_, "install /SILENT");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.message_boxes, std::vector<MessageBoxCall>{});
  EXPECT_FALSE(QueryConfig().has_value());
}

// A helper that uses ASSERT_EQ must return void, and a failure leaves only this function, not the
// test that called it. The size counts the closing zero, which belongs to a REG_SZ value.
void SetSetting(HKEY key, const char* name, const std::string& value) {
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            static_cast<LONG>(ERROR_SUCCESS));
}

// Polls the service's state every 20 ms until it equals state or the deadline passes.
DWORD WaitForState(SC_HANDLE service, DWORD state, DWORD milliseconds) {
  // Starts as zero, which is no service state, so a first query that fails returns a value no
  // caller waits for. On a timeout the last state seen is returned, and the caller compares it.
  SERVICE_STATUS status{};
  const ULONGLONG end = GetTickCount64() + milliseconds;
  while (QueryServiceStatus(service, &status) && status.dwCurrentState != state &&
         GetTickCount64() < end) {
    Sleep(20);
  }
  return status.dwCurrentState;
}

// Follows a removal through all its stages: the running service is only marked, a second removal
// is refused, and the record goes once the service has stopped and the handles are closed.
TEST_F(Registration, RemovingARunningServiceLeavesItRunningUntilItStops) {
  // Settings with which the service starts; its report to localhost goes nowhere and is
  // dropped, as every failed report is.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Venko Apps\\ip", 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &key, nullptr),
            static_cast<LONG>(ERROR_SUCCESS));
  SetSetting(key, "siteID", "registration-test");
  SetSetting(key, "host", "127.0.0.1");
  SetSetting(key, "interval", "15");
  RegCloseKey(key);

  ASSERT_EQ(RunProgram(program_, "/INSTALL /SILENT").exit_code, 0u);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  // Opened before the removal and held to the end, so the service can still be queried and stopped
  // after it has been marked.
  SC_HANDLE service =
      OpenServiceA(manager, "VenkoIP", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_NE(service, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  const DWORD deadline = static_cast<DWORD>(30000 * TimeScale());
  // Waits for the running state first; removing a service that is still starting would test
  // something else.
  ASSERT_EQ(WaitForState(service, SERVICE_RUNNING, deadline), static_cast<DWORD>(SERVICE_RUNNING));

  const ProgramRun run = RunProgram(program_, "/UNINSTALL");
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.message_boxes,
            (std::vector<MessageBoxCall>{
                {"00000000", "Service uninstalled successfully", "Information", kSuccessFlags}}));
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service, &status)) << GetLastError();
  // DeleteService does not stop a service, so the dialog reports success while it runs on.
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  // Marked for deletion: a second removal fails with 1072 while the service runs.
  const ProgramRun again = RunProgram(program_, "/UNINSTALL /SILENT");
  EXPECT_EQ(again.message_boxes, (std::vector<MessageBoxCall>{
                                     {"00000000", FailureText("uninstall", 1072), "Error",
                                      kFailureFlags}}));

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
  EXPECT_EQ(WaitForState(service, SERVICE_STOPPED, deadline), static_cast<DWORD>(SERVICE_STOPPED));
  // Both must be closed before the wait below, since an open service handle would keep the record
  // alive.
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  // The manager removes the service once it has stopped and its last handle is closed.
  DWORD error = 0;
  // Passes error because the removal may still be under way: without it QueryConfig would fail the
  // test on any number but 1060.
  std::optional<ServiceConfig> config = QueryConfig(&error);
  // Goes on while the service can still be opened, or is refused for another reason than being
  // unknown, until the deadline.
  for (const ULONGLONG end = GetTickCount64() + deadline;
       (config || error != ERROR_SERVICE_DOES_NOT_EXIST) && GetTickCount64() < end;) {
    Sleep(20);
    config = QueryConfig(&error);
  }
  EXPECT_FALSE(config.has_value()) << "the stopped service is still registered";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Venko Apps\\ip", 0, KEY_SET_VALUE, &key),
            static_cast<LONG>(ERROR_SUCCESS));
  // Takes back the values set at the start, so that later runs do not find them; the key itself
  // stays.
  for (const char* name : {"siteID", "host", "interval"}) RegDeleteValueA(key, name);
  RegCloseKey(key);
}

}  // namespace
}  // namespace venkoip
