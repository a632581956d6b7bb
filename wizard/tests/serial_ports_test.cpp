// The serial ports the device dialog offers and checks: their order, the
// port table from the machine's ports, and the check against the lock the
// serial layer takes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/serial.h"
#include "sim/qtav_sim.h"
#include "wizard/serial_ports.h"

namespace {

// The test checks only the sign of a comparison, so the result is reduced to -1, 0 or 1.
int Sign(int value) { return (value > 0) - (value < 0); }

TEST(SerialPortsTest, PortNamesSortNaturally) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"COM2", "COM10", -1}, {"COM1", "COM10", -1}, {"COM9", "COM9", 0},  {"com3", "COM3", 0},
      {"COM", "COM1", -1},   {"COM10", "TCP IP", -1}, {"1a", "2a", -1}, {"2a", "11a", -1},
      {"1a", "11a", -1},     {"COM01", "COM1", 1},    {"COM1a", "COM1b", -1}, {"", "COM1", -1},
  };
  // Each pair is checked both ways. Digit runs compare by value (COM2 before COM10), letters
  // ignore case, a prefix sorts first, and of equal values the one with a leading zero sorts later
  // (COM01 after COM1).
  for (const Case& c : cases) {
    EXPECT_EQ(Sign(ComparePortNames(c.a, c.b)), c.order) << c.a << " " << c.b;
    EXPECT_EQ(Sign(ComparePortNames(c.b, c.a)), -c.order) << c.b << " " << c.a;
  }
}

// Checks irreflexivity, asymmetry, transitivity and transitivity of equivalence over every triple
// of the 20 names, as std::sort requires of its comparator.
TEST(SerialPortsTest, TheOrderIsAStrictWeakOrdering) {
  const std::vector<wxString> names{"COM",  "COM1", "com1", "COM2",  "COM10", "COM01", "1a",     "2a",
                                    "11a",  "a",    "ab",   "a1",    "a10b",  "a9b",   "TCP IP", "",
                                    "COM1:", "COM1 (USB)", "x-1", "x1"};
  auto less = [](const wxString& a, const wxString& b) { return ComparePortNames(a, b) < 0; };
  for (const wxString& a : names) {
    EXPECT_FALSE(less(a, a)) << a;
    for (const wxString& b : names) {
      if (less(a, b)) {
        EXPECT_FALSE(less(b, a)) << a << " " << b;
      }
      for (const wxString& c : names) {
        const bool equivalentAB = !less(a, b) && !less(b, a);
        const bool equivalentBC = !less(b, c) && !less(c, b);
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a << " " << b << " " << c;
        }
        if (equivalentAB && equivalentBC) {
          EXPECT_TRUE(!less(a, c) && !less(c, a)) << a << " " << b << " " << c;
        }
      }
    }
  }
  wxArrayString ports;
  for (const char* name : {"TCP IP", "COM10", "COM2", "COM1", "com3"}) ports.Add(name);
  SortPortNames(ports);
  // com3 keeps its case in the result, and TCP IP sorts after the COM names because T follows C.
  EXPECT_EQ(wxJoin(ports, ','), "COM1,COM2,com3,COM10,TCP IP");
}

TEST(SerialPortsTest, ThePortTableIsTheMachinesPorts) {
  wxArrayString ports;
  ListSerialPorts(ports);
  // Without simulated ports, the machine's ports folder gives an empty table.
  EXPECT_TRUE(ports.empty());

  // The ports are started out of order, so the result shows sorting and not creation order.
  sim::QtavSim com10, com2, com4;
  ASSERT_TRUE(com10.start_pty("COM10"));
  ASSERT_TRUE(com2.start_pty("COM2"));
  ASSERT_TRUE(com4.start_pty("COM4"));
  // A link to a device that does not exist is no port.
  ASSERT_EQ(symlink("/nonexistent/tty", plat::join_path(plat::ports_dir(), "COM7").c_str()), 0);
  ports.clear();
  ListSerialPorts(ports);
  EXPECT_EQ(wxJoin(ports, ','), "COM2,COM4,COM10");
}

TEST(SerialPortsTest, CheckPortTellsAvailableMissingAndInUse) {
  sim::QtavSim balance;
  ASSERT_TRUE(balance.start_pty("COM3"));
  EXPECT_EQ(CheckPort("COM3"), kPortAvailable);
  EXPECT_EQ(CheckPort("com3"), kPortAvailable);
  // Only names in the port table count. Neither a relative path nor the device's own path is taken
  // as the port.
  EXPECT_EQ(CheckPort("COM5"), kPortNotAvailable) << "not in the table";
  EXPECT_EQ(CheckPort("../COM3"), kPortNotAvailable) << "a name is never made a path";
  EXPECT_EQ(CheckPort(wxString::FromUTF8(balance.device_path())), kPortNotAvailable);
  {
    // While this SerialDevice holds COM3's device, CheckPort reports the port in use; the device
    // is closed when the block ends.
    plat::SerialDevice holder;  // as a scale library holds its port
    ASSERT_TRUE(holder.open(plat::serial_device_path(3)));
    EXPECT_EQ(CheckPort("COM3"), kPortInUse);
  }
  EXPECT_EQ(CheckPort("COM3"), kPortAvailable) << "free again";
  balance.stop();
  EXPECT_EQ(CheckPort("COM3"), kPortNotAvailable) << "the device is gone";
}

}  // namespace
