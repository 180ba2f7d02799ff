#pragma once
// Everything of the platform that installing and removing the service needs: the service
// control manager, the outcome dialogs and the system's message texts.

#include <cstdint>
#include <string>

#include "platform/dialogs.h"
#include "platform/service_registration.h"

namespace venkoip {

class InstallPlatform : public ServiceRegistration, public Dialogs {
 public:
  // The system's message text for an error number, trimmed of trailing blanks, control
  // characters and full stops; empty when the system has none.
  virtual std::string SystemText(std::uint32_t code) = 0;
};

// The machine's own (Windows only).
InstallPlatform& SystemInstallPlatform();

}  // namespace venkoip
