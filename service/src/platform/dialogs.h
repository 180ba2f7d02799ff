#pragma once
// Message boxes: modal, centred on the screen, with a text, an icon and one default "OK" button.

#include <string>

namespace venkoip {

enum class DialogIcon { kInformation, kError };

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the box with no owner window, task-modal, and returns once the user has closed it.
  virtual void ShowMessageBox(const std::string& caption, const std::string& text,
                              DialogIcon icon) = 0;
};

}  // namespace venkoip
