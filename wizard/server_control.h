#pragma once
// What the start-up needs of the server controller: start and stop the server
// with a time-out. The controller of the run registers itself here when it is
// created; until one is registered there is none.
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // True when the server was seen running (stopped) within `timeoutMs`.
  virtual bool StartServer(unsigned timeoutMs) = 0;
  virtual bool StopServer(unsigned timeoutMs) = 0;
  // Waits up to `timeoutMs` for a command the controller still runs (`net`)
  // to end; true when none runs.
  virtual bool WaitForChildEnd(unsigned timeoutMs) = 0;
};

// Registers the controller of this run (null unregisters it); not owned.
void SetServerControl(ServerControl* control);
ServerControl* GetServerControl();
