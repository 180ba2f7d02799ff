// Finds a message box on the screen by its caption and prints what it shows, for the dialog
// tier (service/tests/install/dialog_tier.sh):
//   dialog_reader CAPTION [TIMEOUT_MS]
// prints "text=<the text>" with \r, \n and \\ escaped, then "buttons=<label>[ default]" for
// every button, and exits 0; exits 1 when no such box appears in time.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Child {
  std::string window_class;
  std::string text;
  LONG style;
};

BOOL CALLBACK CollectChild(HWND window, LPARAM children) {
  char window_class[64] = {};
  char text[4096] = {};
  GetClassNameA(window, window_class, sizeof window_class);
  GetWindowTextA(window, text, sizeof text);
  reinterpret_cast<std::vector<Child>*>(children)->push_back(
      {window_class, text, GetWindowLongA(window, GWL_STYLE)});
  return TRUE;
}

std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dialog_reader CAPTION [TIMEOUT_MS]\n");
    return 2;
  }
  // Plain line feeds, so that the shell reads the lines as they are.
  _setmode(_fileno(stdout), _O_BINARY);
  const ULONGLONG timeout = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 30000;
  const ULONGLONG end = GetTickCount64() + timeout;
  HWND box = nullptr;
  while ((box = FindWindowA("#32770", argv[1])) == nullptr && GetTickCount64() < end) Sleep(50);
  if (box == nullptr) {
    std::fprintf(stderr, "no message box \"%s\" appeared\n", argv[1]);
    return 1;
  }
  std::vector<Child> children;
  EnumChildWindows(box, CollectChild, reinterpret_cast<LPARAM>(&children));
  // The text is the one static control with a text (the icon's static has none); Windows
  // gives it the ID 0xFFFF, Wine another one.
  for (const auto& child : children) {
    if (lstrcmpiA(child.window_class.c_str(), "Static") == 0 && !child.text.empty()) {
      std::printf("text=%s\n", Escaped(child.text).c_str());
    }
  }
  std::string buttons;
  for (const auto& child : children) {
    if (lstrcmpiA(child.window_class.c_str(), "Button") != 0) continue;
    if (!buttons.empty()) buttons += ",";
    buttons += child.text;
    if ((child.style & 0x0F) == BS_DEFPUSHBUTTON) buttons += " default";
  }
  std::printf("buttons=%s\n", buttons.c_str());
  return 0;
}
