// The session part of the device test through the real library files of the
// staged installation, against simulated balances over loopback TCP and on
// pseudo-terminals.
#include <gtest/gtest.h>

#include <string>

#include "commlib/scale_api.h"
#include "platform/files.h"
#include "platform/serial.h"
#include "sim/qtav_sim.h"
#include "sim/tlq_sim.h"
#include "wizard/app_paths.h"
#include "wizard/device_test.h"

namespace {

class DeviceSessionTest : public ::testing::Test {
 protected:
  // Points the program's paths at the staged Dorvane.exe, so DeviceLibraryPath resolves library
  // names inside the staged bin folder. Every test of the fixture relies on this having run first.
  void SetUp() override { InitExePaths(wxString::FromUTF8(plat::join_path(PELDA_STAGE_BIN, "Dorvane.exe"))); }

  // Runs the session with the staged library `name`.
  DeviceTestResult Run(const std::string& name, const wxString& port, const wxString& modus) {
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void. A failed open is reported with the library's error, and the session still runs on the
    // unopened library.
    plat::DynLib library;
    EXPECT_TRUE(library.open(std::string(DeviceLibraryPath(name).utf8_str()))) << library.error();
    return RunDeviceSession(library, name, port, modus);
  }
  static wxString TcpModus(std::uint16_t port) { return wxString::Format("/ip 127.0.0.1 /pt %u", port); }
};

TEST_F(DeviceSessionTest, EachLibraryReadsTheWeightOverTcpAndASerialLine) {
  // The whole exchange runs twice, first over TCP and then over pseudo-terminals named COM3 and
  // COM4. The simulators are declared inside the loop, so each pass starts with fresh ones.
  for (bool serial : {false, true}) {
    SCOPED_TRACE(serial ? "serial" : "tcp");
    sim::QtavSim qtav;
    sim::TlqSim tlq;
    ASSERT_TRUE(serial ? qtav.start_pty("COM3") : qtav.start_tcp());
    ASSERT_TRUE(serial ? tlq.start_pty("COM4") : tlq.start_tcp());
    // The two balances carry different loads, so a reply read from the wrong simulator fails the
    // Contains checks below.
    qtav.set_load(12.5);
    tlq.set_load(3.75);

    // On a serial line the port names the pseudo-terminal and the modus holds only the baud rate;
    // over TCP the port is the literal "TCP IP" and the address travels in the modus.
    DeviceTestResult result = serial ? Run("Qtavlink.dll", "COM3", "/b 9600") : Run("Qtavlink.dll", "TCP IP", TcpModus(qtav.tcp_port()));
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_TRUE(result.message.StartsWith("Test successfull! Returned result: 'W")) << result.message;
    EXPECT_TRUE(result.message.Contains("12.5")) << result.message;
    // The reply's line ending is not carried into the message shown to the user.
    EXPECT_FALSE(result.message.Contains("\r"));

    result = serial ? Run("Tlqlink.dll", "COM4", "/b 9600") : Run("Tlqlink.dll", "TCP IP", TcpModus(tlq.tcp_port()));
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_TRUE(result.message.Contains("3.75")) << result.message;
  }
}

TEST_F(DeviceSessionTest, FailuresOfTheBalanceAndTheLinkShowTheirCode) {
  sim::QtavSim silent;
  sim::TlqSim silentTlq;
  ASSERT_TRUE(silent.start_tcp());
  ASSERT_TRUE(silentTlq.start_tcp());
  // Both simulators accept the connection but never answer, which is the first of the two failures
  // checked.
  silent.inject({sim::Fault::Kind::Silence, sim::Fault::kForever});
  silentTlq.inject({sim::Fault::Kind::Silence, sim::Fault::kForever});
  sim::QtavSim gone;
  ASSERT_TRUE(gone.start_tcp());
  // The port number is kept from a simulator that is then stopped, so nothing listens on it and a
  // connection attempt is refused.
  const std::uint16_t refusedPort = gone.tcp_port();
  gone.stop();

  // The same failure gives each library its own code: silence yields -6 from Qtavlink and -34 from
  // Tlqlink, a refused connection -16 and -33. Each expected message is the code's text followed
  // by the code in brackets.
  struct Case {
    const char* library;
    std::uint16_t port;
    const char* message;
  } cases[] = {
      {"Qtavlink.dll", silent.tcp_port(), "Unable to connect to scale. (Errorcode: -6)"},
      {"Tlqlink.dll", silentTlq.tcp_port(), "Timeout during connection establishment. (Errorcode: -34)"},
      {"Qtavlink.dll", refusedPort,
       "The balance is in use by another session, or its connection cannot be opened. (Errorcode: -16)"},
      {"Tlqlink.dll", refusedPort, "Read error occurred during connection establishment. (Errorcode: -33)"},
  };
  for (const Case& c : cases) {
    DeviceTestResult result = Run(c.library, "TCP IP", TcpModus(c.port));
    EXPECT_FALSE(result.success) << c.library;
    // Unlike the reply cases further down, these messages have no "Test failed." line, so the
    // whole text is compared.
    EXPECT_EQ(result.message, c.message) << c.library;
  }
}

TEST_F(DeviceSessionTest, AnErrorReplyFailsTheTest) {
  sim::QtavSim balance;
  ASSERT_TRUE(balance.start_tcp());
  sim::Fault refusal{sim::Fault::Kind::ErrorReply, sim::Fault::kForever, 0, 0xD0, 42};
  refusal.identifier = 30;  // the net weight record
  balance.inject(refusal);
  // The message quotes the balance's error reply, starting with "ED;F", and ends with "Test
  // failed." on its own line.
  DeviceTestResult result = Run("Qtavlink.dll", "TCP IP", TcpModus(balance.tcp_port()));
  EXPECT_FALSE(result.success);
  EXPECT_TRUE(result.message.StartsWith("Errorcode returned: 'ED;F")) << result.message;
  EXPECT_TRUE(result.message.EndsWith("'\nTest failed.")) << result.message;
}

TEST_F(DeviceSessionTest, OnlyAReplyCountsAsSuccess) {
  plat::DynLib library;
  // The scripted library is opened by its full path instead of through DeviceLibraryPath. Its
  // modus says what it does: "reply X" makes it return the text X, and "result N" makes it return
  // code N.
  ASSERT_TRUE(library.open(SCRIPTED_LIBRARY_PATH)) << library.error();
  struct Case {
    const char* modus;
    bool success;
    const char* message;
  } cases[] = {
      {"reply W;+1.5;kg\r", true, "Test successfull! Returned result: 'W;+1.5;kg' "},
      // The balance's code page: 0xB0 is the degree sign, 0x80 the euro sign.
      {"reply BI;K;+220.0000;%B0C %80\r", true, "Test successfull! Returned result: 'BI;K;+220.0000;\u00B0C \u20AC' "},
      {"reply EW;T", false, "Errorcode returned: 'EW;T'\nTest failed."},
      {"result -7", false, "Read timeout. (Errorcode: -7)\nTest failed."},
      {"result -1", false, "The communication library failed. (Errorcode: -1)\nTest failed."},
      {"result 0", false, "The balance sent no reply.\nTest failed."},
  };
  // Traced cases: "reply W;+1.5;kg\r" loses its carriage return and is quoted followed by one
  // space. An error reply such as 'EW;T' fails the test. Code 0 without a reply gets its own text.
  // Codes -7 and -1 get the text of their code.
  for (const Case& c : cases) {
    DeviceTestResult result = RunDeviceSession(library, "Scripted.dll", "TCP IP", wxString::FromUTF8(c.modus));
    EXPECT_EQ(result.success, c.success) << c.modus;
    // Compared as UTF-8, so the degree and euro signs are checked byte for byte.
    EXPECT_EQ(std::string(result.message.utf8_str()), c.message) << c.modus;
  }
}

TEST_F(DeviceSessionTest, APortThatIsTakenOrMissingOpensNoSession) {
  sim::QtavSim balance;
  ASSERT_TRUE(balance.start_pty("COM3"));
  plat::SerialDevice holder;
  // Holding the device behind COM3 makes the session stop at the port check with "is in use",
  // before any library call.
  ASSERT_TRUE(holder.open(plat::serial_device_path(3)));
  DeviceTestResult result = Run("Qtavlink.dll", "COM3", "/b 9600");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Port 'COM3' is in use.");
  holder.close();

  // COM9 has no device behind it, so the session reports the port as not available instead of in
  // use.
  result = Run("Qtavlink.dll", "COM9", "/b 9600");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Port 'COM9' is not available.");
  // Neither refused session sent a frame to the balance on COM3.
  EXPECT_TRUE(balance.frames().empty()) << "nothing was sent";
}

TEST_F(DeviceSessionTest, ALibraryThatFailsOrIsNoScaleLibrary) {
  plat::DynLib throwing;
  ASSERT_TRUE(throwing.open(THROWING_LIBRARY_PATH)) << throwing.error();
  // The failure of the throwing library is reported as code -1, without a "Test failed." line.
  DeviceTestResult result = RunDeviceSession(throwing, "Throwing.dll", "TCP IP", TcpModus(1));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "The communication library failed. (Errorcode: -1)");

  plat::DynLib other;
  // Fendrel.dll is a staged library that opens but does not export the scale functions. The
  // session refuses it and names it in the message.
  ASSERT_TRUE(other.open(plat::join_path(PELDA_STAGE_BIN, "Fendrel.dll"))) << other.error();
  result = RunDeviceSession(other, "Fendrel.dll", "TCP IP", TcpModus(1));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "The library 'Fendrel.dll' lacks the functions of a communication library.");
}

TEST_F(DeviceSessionTest, LibrariesAreLoadedFromTheWizardsFolderOnly) {
  // As the server finds them: without regard to case, ".dll" added when missing.
  const wxString qtav = wxString::FromUTF8(plat::join_path(PELDA_STAGE_BIN, "Qtavlink.dll"));
  // All five spellings map to the one staged file: case is ignored and ".dll" is added when it is
  // missing.
  for (const char* name : {"Qtavlink.dll", "qtavlink.dll", "QTAVLINK.DLL", "qtavlink", "Qtavlink"}) {
    EXPECT_EQ(DeviceLibraryPath(name), qtav) << name;
  }
  // An empty name, any name with a path separator, an absolute path and ".." all give an empty
  // path. Only plain names in the staged folder resolve.
  for (const char* name : {"", "../Qtavlink.dll", "/usr/lib/Qtavlink.dll", "sub/Tlqlink.dll", ".."}) {
    EXPECT_TRUE(DeviceLibraryPath(name).empty()) << name;
  }
}

TEST_F(DeviceSessionTest, EveryLibraryCodeHasItsText) {
  const wxString unexpected = "An unexpected error occured.";
  // Each listed code, named constant or bare number, must have its own text rather than the
  // fallback.
  for (int code : {SCALE_ERR_FAULT, SCALE_ERR_NO_ANSWER, SCALE_ERR_READ_TIMEOUT_1, SCALE_ERR_READ_TIMEOUT_2,
                   -11, -12, -13, -14, SCALE_ERR_BUSY, SCALE_ERR_PORT, -25, -26, -31, SCALE_ERR_TCP_READ,
                   SCALE_ERR_TCP_TIMEOUT}) {
    EXPECT_NE(ScaleResultText(code), unexpected) << code;
  }
  // Codes without a text, such as -2 or -1000, fall back to the generic message.
  EXPECT_EQ(ScaleResultText(-2), unexpected);
  EXPECT_EQ(ScaleResultText(-1000), unexpected);
}

}  // namespace
