#pragma once
// A scripted TLQ balance for the library's tests, written from the balance's
// side: it takes escape commands (ESC, letters, CR, LF) and prints lines, on
// loopback TCP or on the master side of a pseudo-terminal. Each print
// command is answered with the next scripted line (the last one repeats);
// a continuous mode prints on its own. A test reads back the commands it
// received.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tlq::test {

class ScriptedBalance {
 public:
  enum class Medium { Tcp, Pty };

  explicit ScriptedBalance(Medium medium);
  ScriptedBalance(const ScriptedBalance&) = delete;
  ScriptedBalance& operator=(const ScriptedBalance&) = delete;
  ~ScriptedBalance();

  // TCP: the loopback port it listens on.
  std::uint16_t port() const { return port_; }
  // Pty: the device the library opens.
  const std::string& device() const { return device_; }

  // Lines printed for successive print commands; the last one repeats.
  // An empty list leaves print commands unanswered.
  void set_print_lines(std::vector<std::string> lines);
  // The line printed for the information commands.
  void set_information_line(std::string line);
  // Bytes written, in the same write, right after the information line.
  void set_after_information(std::string bytes);
  // Prints the current line every `interval_ms` without a print command
  // (0: off).
  void set_continuous(int interval_ms);
  // Bytes written once, `delay_ms` after the next TCP connection is taken.
  void set_greeting(std::string bytes, int delay_ms);
  // Closes the TCP connection the library holds (returns once it is closed).
  void drop_connection();

  // The commands received so far (the characters between ESC and CR LF).
  std::vector<std::string> commands();
  int print_count();
  // Waits until `count` commands have arrived (bounded).
  bool wait_for_commands(std::size_t count, int timeout_ms = 5000);

 private:
  void run();
  void serve_tcp_listener();
  void take_bytes(const char* bytes, long n);
  void answer(const std::string& command);
  void print_next();
  void write_out(const std::string& bytes);
  void tick_continuous(std::chrono::steady_clock::time_point now);
  void tick_greeting(std::chrono::steady_clock::time_point now);

  const Medium medium_;
  int listen_fd_ = -1;
  int peer_fd_ = -1;  // TCP connection or pty master
  std::uint16_t port_ = 0;
  std::string device_;

  std::mutex lock_;
  std::vector<std::string> print_lines_;
  std::size_t next_print_ = 0;
  std::string information_line_;
  std::string after_information_;
  int continuous_ms_ = 0;
  std::chrono::steady_clock::time_point next_continuous_{};
  std::string greeting_;
  int greeting_delay_ms_ = 0;
  std::chrono::steady_clock::time_point greeting_due_{};
  bool greeting_armed_ = false;
  bool drop_requested_ = false;
  std::vector<std::string> commands_;
  int prints_ = 0;
  std::string incoming_;

  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace tlq::test
