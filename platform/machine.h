#pragma once
// The stand-in machine: one folder holds the state that Windows keeps in
// system places (common application data, registry, serial port names, the
// service manager's and object-call layer's sockets). PELDA_MACHINE_DIR moves
// it, so every test can run on a private machine of its own.
#include <string>

namespace plat {

// PELDA_MACHINE_DIR, else /var/lib/pelda for root, else
// $HOME/.local/share/pelda. Created (0755) when missing.
std::string machine_dir();
// The machine folder of a process with these values of PELDA_MACHINE_DIR
// and HOME (null when unset), running as root or not; nothing is created.
std::string machine_dir_for(const char* machine_variable, const char* home, bool root);
// Common application-data folder: <machine>/ProgramData.
std::string program_data_dir();
// Registry store: <machine>/registry.
std::string registry_dir();
// Serial port names: <machine>/ports (ports/COM3 links to a device).
std::string ports_dir();
// Sockets and state of the service manager and object-call layer: <machine>/run (0700).
std::string run_dir();
// A folder below run/ for one user of it (the service manager's "services",
// the named mutexes' "mutex", ...): created 0700, and only returned when it
// is a real folder of this user with no access for others ("" otherwise), so
// sockets and state files in it are private.
std::string private_run_dir(const std::string& name);

}  // namespace plat
