#pragma once
// The stand-in machine: one folder holds the state that Windows keeps in
// system places (common application data, registry, serial port names, the
// service manager's and object-call layer's sockets). PELDA_MACHINE_DIR moves
// it, so every test can run on a private machine of its own.
//
// The machine belongs to one user: its folder and the folders below it must
// belong to the caller or root and be writable by nobody else, and so must
// the folders on the way to it (see unsafe_machine_folder). A machine
// that is not (or a user without a home folder) ends the program with a
// message on standard error naming the folder and exit code
// kUnusableMachineExit, since going on would run what another user put there.
#include <cstdint>
#include <optional>
#include <string>

namespace plat {

inline constexpr int kUnusableMachineExit = 3;

// PELDA_MACHINE_DIR, else /var/lib/pelda for root, else
// $HOME/.local/share/pelda (the home folder from the user database when
// HOME is unset). Created (0755) when missing.
std::string machine_dir();
// The machine folder of a process of `user` with these values of
// PELDA_MACHINE_DIR and HOME (null when unset); none when the user has no
// home folder. Nothing is created.
std::optional<std::string> machine_dir_for(const char* machine_variable, const char* home, std::uint32_t user);
// Why `dir` may not serve as a folder of the machine (a sentence naming it),
// "" when it may: missing, or a folder of the caller or root that no other
// user may write to, reached only through folders of the caller or root
// that others may not write to unless they are sticky (as /tmp). Symbolic
// links on the way, the folder itself being one among them, are followed
// and their targets checked the same way, so nobody else can swap a folder
// or a link on the way for one of their own.
std::string unsafe_machine_folder(const std::string& dir);
// `dir`, a folder of the machine that the caller reads but does not create
// (the server's configuration folder), when it is missing or passes
// unsafe_machine_folder; otherwise the program ends as for an unusable
// machine.
std::string checked_machine_folder(const std::string& dir);
// The folders below the machine folder, created when missing and checked
// like it.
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
