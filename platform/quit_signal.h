#pragma once
// SIGTERM, SIGINT and SIGHUP as bytes on a pipe (the self-pipe): a program's wait
// loop (the message loop, the service dispatcher) polls the pipe and takes a
// signal as a message, instead of being ended in the middle of its work.
namespace plat {

// Installs the handlers on the first call, for the rest of the process, and
// returns the pipe's read end to poll; -1 when the pipe cannot be made.
int quit_signal_fd();
// Reads what the handlers wrote, without waiting: the last signal number
// taken, or 0 when none arrived.
int take_quit_signal();
// Gives `signal` its default action back and raises it: the process ends as
// if the handler had never been installed.
[[noreturn]] void die_of_signal(int signal);

}  // namespace plat
