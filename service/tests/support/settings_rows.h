#pragma once
// The settings table that every host of the report cycle runs: the registry under Windows
// (the service module in-process, and ip.exe as a service under Wine), the settings file on
// Linux (venkoip-report). Each row gives the settings as text and what one report cycle
// makes of them: the request target on the wire, or the message the cycle fails with. The
// runner adds the host setting (its own server's address) unless the row sets it.

#include <string>
#include <utility>
#include <vector>

namespace venkoip::test {

struct SettingsRow {
  const char* label;
  std::vector<std::pair<std::string, std::string>> values;  // names not listed are missing
  std::string target;   // the request target sent; "" when the cycle sends nothing
  std::string failure;  // the settings' message; "" when the cycle does not fail
};

inline const std::vector<SettingsRow>& SettingsRows() {
  static const std::vector<SettingsRow> rows = {
      {"all three set", {{"siteID", "shop-7"}, {"interval", "15"}},
       "/ip/auto.php?siteID=shop-7&interval=15", ""},
      {"interval with blanks, a sign and zeros", {{"siteID", "s"}, {"interval", "  +015"}},
       "/ip/auto.php?siteID=s&interval=15", ""},
      {"hexadecimal interval", {{"siteID", "s"}, {"interval", "$1E"}},
       "/ip/auto.php?siteID=s&interval=30", ""},
      {"siteID missing", {{"interval", "5"}}, "/ip/auto.php?siteID=&interval=5", ""},
      {"siteID with blanks, '&', '%', '=' and an 8-bit byte",
       {{"siteID", "a b&c%d=e\xE9"}, {"interval", "5"}},
       "/ip/auto.php?siteID=a%20b&c%d=e%E9&interval=5", ""},
      {"interval 0 sends nothing", {{"siteID", "s"}, {"interval", "0"}}, "", ""},
      {"negative interval sends nothing", {{"siteID", "s"}, {"interval", "-5"}}, "", ""},
      {"interval missing", {{"siteID", "s"}}, "", "'' is not a valid integer value"},
      {"interval empty", {{"siteID", "s"}, {"interval", ""}}, "", "'' is not a valid integer value"},
      {"interval not a number", {{"siteID", "s"}, {"interval", "1.5"}}, "",
       "'1.5' is not a valid integer value"},
      {"interval with a trailing blank", {{"siteID", "s"}, {"interval", "15 "}}, "",
       "'15 ' is not a valid integer value"},
      {"interval out of range", {{"siteID", "s"}, {"interval", "2147483648"}}, "",
       "'2147483648' is not a valid integer value"},
  };
  return rows;
}

// The request that a report with this target sends to host; extra: header lines that
// follow the fixed ones, each ending in CR LF.
inline std::string ReportRequest(const std::string& target, const std::string& host,
                                 const std::string& extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host +
         "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n" +
         extra + "\r\n";
}

}  // namespace venkoip::test
