#pragma once
// The handlers through which the service host carries out the service control manager's
// requests. Each is called on the service thread with its flag preset to true; a flag left
// false refuses the request.

namespace venkoip {

class TService {
 public:
  virtual ~TService() = default;
  virtual void ServiceStart(bool& Started) = 0;
  virtual void ServiceStop(bool& Stopped) = 0;
  virtual void ServicePause(bool& Paused) = 0;
  virtual void ServiceContinue(bool& Continued) = 0;
};

}  // namespace venkoip
