#pragma once
// Test fixture: the far end of a serial line, on a pseudo-terminal.
//
// PtyPeer opens a pseudo-terminal and links <PELDA_MACHINE_DIR>/ports/COMn to
// its terminal side, so the library's port "COMn" (index n-1) opens that
// terminal. The test holds the master side: it sends bytes the library
// receives, reads what the library wrote, and reads back the line settings
// the library set. Speed and stop bits show as set; data bits and parity
// always show 8 and none, because Linux pseudo-terminals force them (check
// those through plat::serial_control_flags). Before the library
// opens the port the terminal is raw at 1200 baud, 8N1, so close-restores-
// settings can be checked against line_settings() taken before the open.
//
//   testfix::PtyPeer peer(3);                 // ports/COM3 -> /dev/pts/N
//   ports.port_open(2);                       // the library opens COM3
//   peer.send("hello");                       // arrives at the library
//   std::string got = peer.receive(5);        // bytes the library wrote
//   EXPECT_EQ(peer.line_settings().baud, 9600u);
//   peer.hang_up();                           // the far end goes away
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace testfix {

struct PtyLine {
  std::uint32_t baud = 0;
  int data_bits = 0;
  char parity = 'N';  // N, E, O, M, S
  int stop_bits = 0;  // 1 or 2
  bool operator==(const PtyLine&) const = default;
};

class PtyPeer {
 public:
  explicit PtyPeer(unsigned com_number);
  PtyPeer(const PtyPeer&) = delete;
  PtyPeer& operator=(const PtyPeer&) = delete;
  // Closes both sides and removes the ports/COMn link.
  ~PtyPeer();

  const std::string& device() const { return device_; }
  const std::string& link() const { return link_; }
  bool ok() const { return master_ >= 0; }

  // Writes bytes toward the library; false when they do not all go within
  // `timeout_ms`.
  bool send(std::string_view bytes, std::uint32_t timeout_ms = 2000);
  // Reads what the library wrote: `count` bytes, or fewer when `timeout_ms`
  // passes first.
  std::string receive(std::size_t count, std::uint32_t timeout_ms = 2000);
  // Reads until nothing more arrives for `quiet_ms`.
  std::string drain(std::uint32_t quiet_ms = 100);

  // The line settings of the terminal side, as the library set them.
  PtyLine line_settings() const;

  // Closes the master side: the library's line is hung up.
  void hang_up();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string device_;
  std::string link_;
};

}  // namespace testfix
