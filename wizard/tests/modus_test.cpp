// The parameter string as the libraries read it.
#include <gtest/gtest.h>

#include "wizard/modus.h"

namespace {

TEST(ModusTest, ParseReadsBaudAddressAndPortLikeTheLibraries) {
  struct Case {
    const char* modus;
    const char* baud;
    const char* ip;
    const char* port;
  };
  // "-" marks an output left as it was.
  const Case cases[] = {
      {"/B 19200", "19200", "-", "-"},
      {"/ip 10.0.0.5 /pt 4001", "-", "10.0.0.5", "4001"},
      {"-b 19200", "19200", "-", "-"},
      {"/b\t38400,/Y 2", "38400", "-", "-"},
      {"  /IP   host.lab\r\n-PT 0x1F90  ", "-", "host.lab", "0x1F90"},
      {"/b /ip 1.2.3.4", "-", "1.2.3.4", "-"},  // a switch is never a value
      {"/pt", "-", "-", "-"},
      {"/b 9600 /b 19200", "19200", "-", "-"},   // the later value wins
      {"/baud 19200 /bx 1", "-", "-", "-"},      // keys BA and BX
      {"/b9600", "-", "-", "-"},                 // a switch with its value glued on has none
      {"/ipaddr 1.1.1.1 / 5", "-", "1.1.1.1", "-"},
      {"/a 3 4800 /b 9600 7", "9600", "-", "-"},  // values without a switch are ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modus);
    wxString baud = "-";
    wxString ip = "-";
    wxString port = "-";
    ParseModus(c.modus, &baud, &ip, &port);
    EXPECT_EQ(baud, c.baud);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(port, c.port);
  }
  wxString ip;
  ParseModus("/b 9600 /ip 1.2.3.4", nullptr, &ip, nullptr);  // only the outputs given are filled
  EXPECT_EQ(ip, "1.2.3.4");
}

TEST(ModusTest, BuildReplacesOnlyItsOwnSwitches) {
  struct Case {
    const char* port;
    const char* previous;
    const char* result;
  };
  // baud 19200, address 192.168.1.20, TCP port 21554
  const Case cases[] = {
      {"COM3", "", "/b 19200"},
      {"TCP IP", "", "/ip 192.168.1.20 /pt 21554"},
      {"tcp ip", "", "/b 19200"},
      {"COM3", "/b 9600 /a 3 /r 2", "/b 19200 /a 3 /r 2"},
      {"COM3", "/Naked aked /Y 2 -b 9600", "/Naked aked /Y 2 /b 19200"},
      {"TCP IP", "/a 1,/b\t9600 /ip 10.0.0.1 /pt 4001 /0 2", "/a 1 /ip 192.168.1.20 /pt 21554 /0 2"},
      {"COM3", "/ip 10.0.0.1 /pt 4001 /y 1", "/b 19200 /y 1"},  // a left-over address would select TCP
      {"COM3", "/a 3", "/b 19200 /a 3"},
      {"COM3", "/b", "/b 19200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.port) + " | " + c.previous);
    EXPECT_EQ(BuildModus(c.port, "19200", "192.168.1.20", "21554", c.previous), c.result);
  }
  EXPECT_EQ(BuildModus("TCP IP", "19200", "192.168.1.20", "", "/pt 4001 /a 2"), "/ip 192.168.1.20 /a 2");
  EXPECT_EQ(BuildModus("COM1", "", "", "", "/b 9600 /a 2"), "/a 2");

  // What Build writes, Parse reads back.
  wxString baud, ip, port;
  ParseModus(BuildModus("TCP IP", "", "10.1.1.1", "4001", "/y 1 /b 9600"), &baud, &ip, &port);
  EXPECT_EQ(ip, "10.1.1.1");
  EXPECT_EQ(port, "4001");
  EXPECT_EQ(baud, "");
}

}  // namespace
