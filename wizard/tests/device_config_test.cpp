// The device configuration model on real files: the default file, the
// sections it rebuilds, setters that write only on a change, the device
// operations, failed writes, and what the server's reader makes of a file the
// wizard wrote.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/device_config.h"
#include "wizard/xml_helpers.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using wiztest::LogCapture;

// The exact bytes Load must write when there is no file: the first test compares the whole file
// with it, so any change in attribute order, indentation or the final newline fails there.
const std::string kDefaultFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<configuration xmlns=\"http://www.kelvaring.com/Configuration/PELDA\" "
    "xmlns:cmn=\"http://www.kelvaring.com/Configuration/Common\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema\" "
    "xsi:schemaLocation=\"http://www.kelvaring.com/Configuration/Common/Common.xsd\">\n"
    " <common>\n"
    "  <cmn:trace traceError=\"0xffffffff\" traceWarning=\"0xffffffff\" traceInfo=\"0xf0000000\" "
    "traceDebug=\"0xff000000\">\n"
    "   <cmn:tracefile traceFileEnable=\"true\" traceFile1=\"KvrOPC1.trc\" traceFile2=\"KvrOPC2.trc\" "
    "traceFileMaxSize=\"1000000\"/>\n"
    "  </cmn:trace>\n"
    " </common>\n"
    " <opcXmlConfig httpReceiver=\"/Kelvaring/PELDA\" ipPort=\"8087\"/>\n"
    " <addressSpace/>\n"
    "</configuration>\n";

// Every file of these tests lives in the folder plat::machine_dir returns, joined with the bare
// name; the fixture's path and the folder case both use it.
std::string PathOf(const std::string& name) { return plat::join_path(plat::machine_dir(), name); }

// Yields "<missing>" when the file cannot be read, so a comparison with expected text fails
// visibly instead of comparing against a blank result.
std::string Read(const std::string& path) { return plat::read_file(path).value_or("<missing>"); }

// ASSERT_TRUE inside a void helper ends only this helper: a failed write is recorded, but the
// calling test goes on.
void Write(const std::string& path, const std::string& text) { ASSERT_TRUE(plat::write_file_atomic(path, text)); }

// Every write replaces the file by a rename, so a new inode means a write.
ino_t Inode(const std::string& path) {
  struct stat st {};
  // A failed stat gives 0, which differs from any inode taken earlier, so a file that vanished
  // also counts as written.
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A comment and a non-device element sit inside addressSpace. B1 has an unknown leading attribute
// and an upper-case MODUS, B2 has activate="FALSE", and a third device has only a type. The
// tracefile element has no traceFileEnable, which reads as false.
const std::string kOneDevice =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<configuration xmlns:cmn=\"urn:c\"><common><cmn:trace><cmn:tracefile traceFile1=\"a.trc\"/></cmn:trace></common>"
    "<opcXmlConfig httpReceiver=\"/r\" ipPort=\"8087\"/>"
    "<addressSpace><!-- balances -->"
    "<device extra=\"x\" MODUS=\"/b 9600 /a 3\" name=\"B1\" deviceType=\"qTAV\" port=\"COM1\"/>"
    "<other/><device name=\"B2\" deviceType=\"TLQ\" port=\"TCP IP\" modus=\"/ip 127.0.0.1 /pt 4001\" "
    "annotation=\"\" activate=\"FALSE\"/><device deviceType=\"qTAV\"/></addressSpace></configuration>\n";

// Each test gets its own LogCapture, devcfg.xml path and fresh DeviceConfig; members are built in
// declaration order, so the capture exists before the model does.
class DeviceConfigTest : public ::testing::Test {
 protected:
  // Loads kOneDevice from a file; the model is then unchanged.
  void LoadOneDevice() {
    Write(path, kOneDevice);
    ASSERT_TRUE(config.Load(path));
    // A complete file is loaded without a write, so later checks of IsChanged start from false.
    ASSERT_FALSE(config.IsChanged());
  }

  LogCapture log;
  std::string path = PathOf("devcfg.xml");
  DeviceConfig config;
};

// With no file, Load writes kDefaultFile. IsChanged reports that write, IsModified stays false
// because the save succeeded, and the created sections log no warning.
TEST_F(DeviceConfigTest, CreatesTheExactDefaultFileWhenThereIsNone) {
  ASSERT_TRUE(config.Load(path));
  EXPECT_EQ(Read(path), kDefaultFile);
  EXPECT_TRUE(config.IsChanged());
  EXPECT_FALSE(config.IsModified());
  EXPECT_TRUE(log.Texts(wxLOG_Warning).empty());
  EXPECT_TRUE(log.Texts(wxLOG_Error).empty());
  EXPECT_TRUE(config.IsTraceFileEnabled());
  EXPECT_EQ(config.GetHttpReceiver(), "/Kelvaring/PELDA");
  EXPECT_EQ(config.GetIpPort(), "8087");
  EXPECT_EQ(config.GetTraceFile1(), "KvrOPC1.trc");
  // The default addressSpace is empty, so there is no first device.
  EXPECT_EQ(config.GetFirstDevice(), nullptr);
}

TEST_F(DeviceConfigTest, RebuildsMissingSectionsWithAWarningEach) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> warnedNodes;
    std::string expectedFile;  // empty: not compared
  };
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  const std::string complete =
      "<configuration xmlns:cmn=\"urn:c\">\n <common>\n  <cmn:trace>\n   <cmn:tracefile/>\n  </cmn:trace>\n"
      " </common>\n <opcXmlConfig/>\n <addressSpace/>\n</configuration>\n";
  // Each case lists the warned nodes in the order Load finds them missing. The root and
  // OPCXMLCONFIG vary in letter case without a warning, so those names are matched without regard
  // to case. A rebuilt section is appended after the existing children, and the written file is
  // indented one space per level.
  const Case cases[] = {
      {"complete: nothing written", head + complete, {}, ""},
      {"no opcXmlConfig: appended as the last child of the root",
       head + "<configuration xmlns:cmn=\"urn:c\"><common><cmn:trace><cmn:tracefile/></cmn:trace></common>"
              "<addressSpace/></configuration>",
       {"opcXmlConfig"},
       head + "<configuration xmlns:cmn=\"urn:c\">\n <common>\n  <cmn:trace>\n   <cmn:tracefile/>\n  </cmn:trace>\n"
              " </common>\n <addressSpace/>\n <opcXmlConfig httpReceiver=\"/Kelvaring/PELDA\" ipPort=\"8087\"/>\n"
              "</configuration>\n"},
      {"cmn:trace without cmn:tracefile: the masks stay, the file element is created",
       head + "<configuration xmlns:cmn=\"urn:c\"><common><cmn:trace traceError=\"0x1\"/></common><opcXmlConfig/>"
              "<addressSpace/></configuration>",
       {"cmn:tracefile"},
       head + "<configuration xmlns:cmn=\"urn:c\">\n <common>\n  <cmn:trace traceError=\"0x1\">\n"
              "   <cmn:tracefile traceFileEnable=\"true\" traceFile1=\"KvrOPC1.trc\" traceFile2=\"KvrOPC2.trc\" "
              "traceFileMaxSize=\"1000000\"/>\n  </cmn:trace>\n </common>\n <opcXmlConfig/>\n <addressSpace/>\n"
              "</configuration>\n"},
      {"no common and no namespace declaration: the cmn prefix is declared on the root",
       head + "<Configuration><OPCXMLCONFIG/><addressSpace/></Configuration>",
       {"common"},
       head + "<Configuration xmlns:cmn=\"http://www.kelvaring.com/Configuration/Common\">\n <OPCXMLCONFIG/>\n"
              " <addressSpace/>\n <common>\n  <cmn:trace traceError=\"0xffffffff\" traceWarning=\"0xffffffff\" "
              "traceInfo=\"0xf0000000\" traceDebug=\"0xff000000\">\n   <cmn:tracefile traceFileEnable=\"true\" "
              "traceFile1=\"KvrOPC1.trc\" traceFile2=\"KvrOPC2.trc\" traceFileMaxSize=\"1000000\"/>\n"
              "  </cmn:trace>\n </common>\n</Configuration>\n"},
      {"an empty root gets all three",
       head + "<CONFIGURATION xmlns:cmn=\"urn:c\"/>",
       {"common", "opcXmlConfig", "addressSpace"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture and a fresh model per case keep the warnings and state of earlier cases out
    // of the comparison.
    LogCapture caseLog;
    Write(path, c.file);
    // Taken before Load so a case that needs no repair can prove the file was not rewritten.
    ino_t before = Inode(path);
    DeviceConfig model;
    ASSERT_TRUE(model.Load(path));
    std::vector<wxString> expected;
    for (const std::string& node : c.warnedNodes) {
      // Both the node name and the full path are quoted, e.g. Unable to find xml node "common" in
      // "<path>".
      expected.push_back("Unable to find xml node \"" + node + "\" in \"" + path + "\".");
    }
    EXPECT_EQ(caseLog.Texts(wxLOG_Warning), expected);
    // Each rebuilt section causes a write, so IsChanged is true exactly when some warning was
    // logged; IsModified stays false because the write succeeded.
    EXPECT_EQ(model.IsChanged(), !c.warnedNodes.empty());
    EXPECT_FALSE(model.IsModified());
    if (c.warnedNodes.empty()) {
      EXPECT_EQ(Inode(path), before);
    }
    // The empty-root case has no expected text; only its three warnings are checked.
    if (!c.expectedFile.empty()) {
      EXPECT_EQ(Read(path), c.expectedFile);
    }
  }
}

TEST_F(DeviceConfigTest, RefusesUnreadableFilesAndWrongRoots) {
  struct Case {
    const char* name;
    std::string file;
    wxString error;
  };
  // The parse error carries the parser's line and column. The root check compares the whole name,
  // so config is refused although it is a prefix of configuration.
  const Case cases[] = {
      {"not XML", "<configuration>\n  <common>\n  </configuration>",
       "Unable to load \"" + path + "\"!\nXML error at line 3, column 5: mismatched tag"},
      {"root named config", "<config/>",
       "Wrong root node in \"" + path + "\"!\nNeed \"configuration\", have \"config\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture caseLog;
    Write(path, c.file);
    DeviceConfig model;
    // Both failures make Load return false and log exactly one error.
    EXPECT_FALSE(model.Load(path));
    EXPECT_EQ(caseLog.Texts(wxLOG_Error), std::vector<wxString>{c.error});
    EXPECT_EQ(Read(path), c.file);  // never overwritten
  }
}

// A directory at the path is no file: Load builds a new model and its save fails. The error is
// logged, IsModified stays true, and the directory is left in place.
TEST_F(DeviceConfigTest, AFailedWriteIsReportedAndNeverSuccess) {
  std::string folder = PathOf("folder.xml");
  ASSERT_TRUE(plat::make_dirs(folder));
  EXPECT_FALSE(config.Load(folder));  // a folder is no file: a new one is made, and cannot be written
  EXPECT_EQ(log.Texts(wxLOG_Error), std::vector<wxString>{"Unable to save \"" + folder + "\"!"});
  EXPECT_TRUE(config.IsModified());
  EXPECT_TRUE(plat::is_directory(folder));

  // The next change tries again and says so again.
  config.SetIpPort("9000");
  // SetIpPort tried to save and failed again, so there are now two errors.
  EXPECT_EQ(log.Texts(wxLOG_Error).size(), 2u);
  // An explicit Save fails too and leaves the model marked modified.
  EXPECT_FALSE(config.Save(false));
  EXPECT_TRUE(config.IsModified());
}

TEST_F(DeviceConfigTest, SettersWriteOnlyWhenTheValueChanges) {
  LoadOneDevice();
  ino_t before = Inode(path);
  config.SetHttpReceiver("/r");
  config.SetIpPort("8087");
  config.SetTraceFileEnabled(false);  // missing attribute reads as false
  wxXmlNode* b1 = config.GetFirstDevice();
  config.SetDeviceActive(b1, true);  // missing activate counts as active
  // None of the four calls wrote, because each value equals what the file already holds.
  EXPECT_EQ(Inode(path), before);
  EXPECT_FALSE(config.IsChanged());
  EXPECT_FALSE(config.IsModified());

  config.SetHttpReceiver("/R");  // compared with case
  // A real change saves at once: the inode changes, and IsModified is clear again after the
  // successful write.
  EXPECT_NE(Inode(path), before);
  EXPECT_TRUE(config.IsChanged());
  EXPECT_FALSE(config.IsModified());
  config.SetDeviceActive(b1, false);
  config.SetTraceFileEnabled(true);
  std::string text = Read(path);
  // Attributes that were missing are appended after the existing ones: traceFileEnable after
  // traceFile1, and activate after port. The flag is written in lower case.
  EXPECT_NE(text.find("<opcXmlConfig httpReceiver=\"/R\" ipPort=\"8087\"/>"), std::string::npos) << text;
  EXPECT_NE(text.find("<cmn:tracefile traceFile1=\"a.trc\" traceFileEnable=\"true\"/>"), std::string::npos) << text;
  EXPECT_NE(text.find("port=\"COM1\" activate=\"false\"/>"), std::string::npos) << text;
}

TEST_F(DeviceConfigTest, ReadsDevicesAndTheirFlags) {
  LoadOneDevice();
  wxArrayString names;
  config.GetDeviceNames(names);
  // The nameless third device is left out of the names.
  EXPECT_EQ(names, wxArrayString(2, std::vector<wxString>{"B1", "B2"}.data()));

  wxXmlNode* b1 = config.GetFirstDevice();
  wxXmlNode* b2 = config.GetNextDevice(b1);
  wxXmlNode* third = config.GetNextDevice(b2);
  ASSERT_NE(third, nullptr);
  // The walk passes over the comment and the other element, and gives nullptr after the last
  // device.
  EXPECT_EQ(config.GetNextDevice(third), nullptr);

  DeviceInfo info;
  // Preset so the test can see that ReadDevice leaves a field alone when the element lacks that
  // attribute.
  info.annotation = "kept";
  ASSERT_TRUE(config.ReadDevice(b1, info));
  EXPECT_EQ(info.name, "B1");
  EXPECT_EQ(info.modus, "/b 9600 /a 3");  // MODUS matches without regard to case
  EXPECT_EQ(info.annotation, "kept");     // no attribute: the field keeps its content
  EXPECT_FALSE(config.ReadDevice(nullptr, info));
  // ReadDevice refuses a null node and a node that is not a device, here the addressSpace
  // container.
  EXPECT_FALSE(config.ReadDevice(config.GetFirstDevice()->GetParent(), info));

  struct Flag {
    const char* activate;
    bool active;
  };
  // Only "false", in any letter case, makes a device inactive; "no", an empty value and "true" all
  // count as active.
  for (const Flag& f : {Flag{"FALSE", false}, Flag{"false", false}, Flag{"no", true}, Flag{"", true},
                        Flag{"true", true}}) {
    SCOPED_TRACE(f.activate);
    SetAttribute(b2, "activate", f.activate, false);
    EXPECT_EQ(config.IsDeviceActive(b2), f.active);
  }
  EXPECT_TRUE(config.IsDeviceActive(b1));  // no activate attribute
}

TEST_F(DeviceConfigTest, UpdateKeepsAttributeOrderAndUnknownAttributes) {
  LoadOneDevice();
  wxXmlNode* b1 = config.GetFirstDevice();
  // The DeviceInfo fields in order are name, type, port, modus, annotation and activate, as the
  // expected element below shows.
  DeviceInfo info{"Scale", "TLQ", "COM2", "/b 19200 /a 3", "lab", "true"};
  ASSERT_TRUE(config.UpdateDevice(b1, info));
  // Existing attributes are overwritten in place, so extra stays first and MODUS keeps its
  // upper-case name; the missing annotation and activate are appended in that order.
  EXPECT_NE(Read(path).find("<device extra=\"x\" MODUS=\"/b 19200 /a 3\" name=\"Scale\" deviceType=\"TLQ\" "
                            "port=\"COM2\" annotation=\"lab\" activate=\"true\"/>"),
            std::string::npos)
      << Read(path);
  EXPECT_TRUE(config.IsChanged());
}

TEST_F(DeviceConfigTest, AddAppendsAndRefusesANameWithADot) {
  LoadOneDevice();
  wxXmlNode* added = config.AddDevice({"B3", "qTAV", "COM3", "/b 9600", "new", "true"});
  ASSERT_NE(added, nullptr);
  // A new device gets all six attributes in fixed order and becomes the last child of
  // addressSpace, right before its closing tag.
  EXPECT_NE(Read(path).find("<device name=\"B3\" deviceType=\"qTAV\" port=\"COM3\" modus=\"/b 9600\" "
                            "annotation=\"new\" activate=\"true\"/>\n </addressSpace>"),
            std::string::npos)
      << Read(path);

  // From here nothing may be written: both calls are refused before any save.
  ino_t before = Inode(path);
  EXPECT_EQ(config.AddDevice({"Lab.1", "qTAV", "COM3", "", "", "true"}), nullptr);
  EXPECT_FALSE(config.UpdateDevice(added, {"Lab.2", "qTAV", "COM3", "", "", "true"}));
  // The dot check applies to Add and Update alike, and each logs one error quoting the name.
  EXPECT_EQ(log.Texts(wxLOG_Error),
            (std::vector<wxString>{"The device name \"Lab.1\" must not contain a dot.",
                                   "The device name \"Lab.2\" must not contain a dot."}));
  EXPECT_EQ(Inode(path), before);
}

TEST_F(DeviceConfigTest, RemoveWithAndWithoutTheMark) {
  LoadOneDevice();
  ino_t before = Inode(path);
  wxXmlNode* b2 = config.GetNextDevice(config.GetFirstDevice());
  // With false, RemoveDevice only changes the model: nothing is written, and IsChanged and
  // IsModified both stay false.
  ASSERT_TRUE(config.RemoveDevice(b2, false));
  EXPECT_EQ(Inode(path), before);  // the caller saves
  EXPECT_FALSE(config.IsChanged());
  EXPECT_FALSE(config.IsModified());
  // Save(true) writes the removal and leaves IsChanged false.
  ASSERT_TRUE(config.Save(true));
  EXPECT_EQ(Read(path).find("B2"), std::string::npos);
  EXPECT_FALSE(config.IsChanged());

  wxXmlNode* b1 = config.GetFirstDevice();
  EXPECT_FALSE(config.RemoveDevice(b1->GetParent(), true));  // not a device of the container
  // With true, the removal is saved at once and IsChanged becomes true.
  ASSERT_TRUE(config.RemoveDevice(b1, true));
  EXPECT_TRUE(config.IsChanged());
  EXPECT_EQ(Read(path).find("B1"), std::string::npos);
}

// A file the wizard wrote, read by the server's configuration reader.
TEST_F(DeviceConfigTest, TheServerReadsWhatTheWizardWrote) {
  // An old file without the cmn namespace and without its trace section.
  Write(path,
        "<configuration><opcXmlConfig httpReceiver=\"/lab/opc\" ipPort=\"8087\"/><addressSpace>"
        "<device name=\"B1\" deviceType=\"qTAV\" port=\"COM1\" modus=\"/b 9600\" annotation=\"\" activate=\"true\"/>"
        "</addressSpace></configuration>");
  // This Load adds the cmn declaration and the trace section with default values, and each of the
  // three calls after it writes the file again.
  ASSERT_TRUE(config.Load(path));
  config.SetIpPort("9090");
  config.SetTraceFileEnabled(false);
  config.AddDevice({"B2", "TLQ", "TCP IP", "/ip 127.0.0.1 /pt 4001 /y 1", "lab", "false"});

  // devcfg-dump prints what the server's reader takes from the staged typecfg.xml and from this
  // file; DEVCFG_DUMP is the program's path as a macro.
  wiztest::ProgramResult r = wiztest::RunProgram({DEVCFG_DUMP, wiztest::StagedProgram("typecfg.xml"), path});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string folder = wiztest::ConfigFolder();
  // The trace file names come back joined to the configuration folder. The masks and size are the
  // defaults Load filled in, and trace is off because of SetTraceFileEnabled(false).
  EXPECT_EQ(r.output, "trace ffffffff ffffffff f0000000 ff000000 off " + folder + "/KvrOPC1.trc " + folder +
                          "/KvrOPC2.trc 1000000\n"
                          "port 9090\n"
                          "receiver /lab/opc\n"
                          "device B1|qTAV|COM1|/b 9600|active\n"
                          "device B2|TLQ|TCP IP|/ip 127.0.0.1 /pt 4001 /y 1|inactive\n");
}

// `text` (UTF-8, no character beyond U+FFFF) in `encoding`: "UTF-8",
// "ISO-8859-1", "UTF-16LE" or "UTF-16BE" (these two with their byte-order mark).
std::string Encode(const std::string& text, const std::string& encoding) {
  // UTF-8 input is already in the target form.
  if (encoding == "UTF-8") return text;
  std::string bytes;
  const bool little = encoding == "UTF-16LE";
  // Both UTF-16 forms start with their byte-order mark; ISO-8859-1 has none.
  if (encoding != "ISO-8859-1") bytes = little ? "\xFF\xFE" : "\xFE\xFF";
  // Iterates code points, not bytes. The casts drop higher bits, so each code point must fit in 16
  // bits for UTF-16 and in 8 bits for ISO-8859-1.
  for (wxUniChar c : wxString::FromUTF8(text)) {
    const unsigned code = c.GetValue();
    if (encoding == "ISO-8859-1") {
      bytes += static_cast<char>(code);
    } else {
      const char low = static_cast<char>(code & 0xFF);
      const char high = static_cast<char>(code >> 8);
      // Example: U+00E4 gives E4 00 in little-endian order and 00 E4 in big-endian order.
      bytes += little ? std::string{low, high} : std::string{high, low};
    }
  }
  return bytes;
}

// The same run as in the test above: devcfg-dump with the staged typecfg.xml and the given file.
wiztest::ProgramResult ServerReads(const std::string& path) {
  return wiztest::RunProgram({DEVCFG_DUMP, wiztest::StagedProgram("typecfg.xml"), path});
}

// A file in any encoding the wizard reads is written back as UTF-8 that the
// wizard, the server's reader and a standard XML parser read with the same
// content, comments, order and unknown attributes kept.
TEST_F(DeviceConfigTest, EveryEncodingItReadsIsSavedAsUtf8WithTheSameContent) {
  // Non-ASCII text appears in a comment, a device name, an annotation and an unknown attribute, so
  // each kind of node is checked in every encoding; the second device gives the click something to
  // change.
  const std::string body =
      "<configuration xmlns:cmn=\"urn:c\"><!-- Räume: Küche -->"
      "<common><cmn:trace><cmn:tracefile traceFileEnable=\"true\" traceFile1=\"a.trc\"/></cmn:trace></common>"
      "<opcXmlConfig httpReceiver=\"/lab/opc\" ipPort=\"8087\"/><addressSpace>"
      "<device name=\"Wägezelle\" deviceType=\"qTAV\" port=\"COM1\" modus=\"/b 9600\" annotation=\"Süd\" "
      "activate=\"true\" extra=\"ß\"/>"
      "<device name=\"B2\" deviceType=\"TLQ\" port=\"COM2\" modus=\"/b 9600\" annotation=\"\" activate=\"true\"/>"
      "</addressSpace></configuration>\n";
  // Each pair holds the byte encoding used by Encode and the name declared in the XML header; both
  // UTF-16 forms declare plain UTF-16 and rely on the byte-order mark.
  const std::pair<const char*, const char*> encodings[] = {
      {"UTF-8", "UTF-8"}, {"ISO-8859-1", "ISO-8859-1"}, {"UTF-16LE", "UTF-16"}, {"UTF-16BE", "UTF-16"}};
  for (const auto& [bytes, declared] : encodings) {
    SCOPED_TRACE(bytes);
    Write(path, Encode(std::string("<?xml version=\"1.0\" encoding=\"") + declared + "\"?>\n" + body, bytes));
    // The server's reading of the original file is the reference the saved file must reproduce.
    const wiztest::ProgramResult before = ServerReads(path);
    ASSERT_EQ(before.exitCode, 0) << before.output;
    ASSERT_NE(before.output.find("device Wägezelle|qTAV|COM1|/b 9600|active\n"), std::string::npos)
        << before.output;

    DeviceConfig model;
    ASSERT_TRUE(model.Load(path));
    model.SetDeviceActive(model.GetNextDevice(model.GetFirstDevice()), false);  // one check-box click

    const std::string saved = Read(path);
    // rfind at position 0 tests that the saved text begins with the UTF-8 declaration, followed
    // directly by the root.
    EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<configuration", 0), 0u) << saved;
    EXPECT_NE(saved.find("<!-- Räume: Küche -->"), std::string::npos) << saved;
    EXPECT_NE(saved.find("annotation=\"Süd\" activate=\"true\" extra=\"ß\"/>"), std::string::npos) << saved;
    wiztest::ProgramResult after = ServerReads(path);
    ASSERT_EQ(after.exitCode, 0) << after.output;
    std::string expected = before.output;
    // 26 is the length of "B2|TLQ|COM2|/b 9600|active"; after the save, only that device line may
    // differ.
    expected.replace(expected.find("B2|TLQ|COM2|/b 9600|active"), 26, "B2|TLQ|COM2|/b 9600|inactive");
    EXPECT_EQ(after.output, expected);
    // xmllint --noout prints nothing on success and exits non-zero for a file that is not well
    // formed.
    const wiztest::ProgramResult lint = wiztest::RunProgram({"/usr/bin/xmllint", "--noout", path});
    EXPECT_EQ(lint.exitCode, 0) << lint.output;

    // A second model loading the saved file must see the same names, annotation and unknown
    // attribute.
    DeviceConfig again;
    ASSERT_TRUE(again.Load(path));
    wxArrayString names;
    again.GetDeviceNames(names);
    EXPECT_EQ(wxJoin(names, ','), wxString::FromUTF8("Wägezelle,B2"));
    DeviceInfo first;
    ASSERT_TRUE(again.ReadDevice(again.GetFirstDevice(), first));
    EXPECT_EQ(first.annotation, wxString::FromUTF8("Süd"));
    EXPECT_EQ(GetAttributeValue(again.GetFirstDevice(), "extra"), wxString::FromUTF8("ß"));
  }
}

// Characters XML 1.0 cannot carry never reach the file: each setter of a
// text refuses them, and the file stays one that the wizard, the server's
// reader and xmllint take back. What XML can carry goes in and comes back.
TEST_F(DeviceConfigTest, TextsXmlCannotCarryAreRefusedAndTheFileStaysReadable) {
  LoadOneDevice();
  // All are outside what XML 1.0 allows: control characters other than tab, line feed and carriage
  // return, the two noncharacters U+FFFE and U+FFFF, and a lone surrogate.
  const std::vector<wxString> refused = {wxString(wxUniChar(0x01)), wxString(wxUniChar(0x00)),
                                         wxString(wxUniChar(0x08)), wxString(wxUniChar(0x0B)),
                                         wxString(wxUniChar(0x1F)), wxString(wxUniChar(0xFFFE)),
                                         wxString(wxUniChar(0xFFFF)), wxString(wxUniChar(0xD800))};
  std::size_t errors = 0;
  for (const wxString& bad : refused) {
    SCOPED_TRACE(bad[0].GetValue());
    // The bad character sits between ordinary ones, so a check of only the ends would miss it.
    const wxString text = "Scale" + bad + "1";
    const ino_t before = Inode(path);
    // Five refusals per character: the name and the annotation on Add, the annotation on Update,
    // then the receiver and port setters.
    EXPECT_EQ(config.AddDevice({text, "qTAV", "COM3", "", "", "true"}), nullptr);
    EXPECT_EQ(config.AddDevice({"B3", "qTAV", "COM3", "", text, "true"}), nullptr);
    EXPECT_FALSE(config.UpdateDevice(config.GetFirstDevice(), {"B1", "qTAV", "COM1", "", text, "true"}));
    EXPECT_FALSE(config.SetHttpReceiver("/r" + text));
    EXPECT_FALSE(config.SetIpPort(text));
    EXPECT_EQ(Inode(path), before) << "nothing written";
    errors += 5;
    // Each refusal logs one error, so the count grows by five per character.
    EXPECT_EQ(log.Texts(wxLOG_Error).size(), errors);
  }
  // The receiver keeps its loaded value through every refusal.
  EXPECT_EQ(config.GetHttpReceiver(), "/r");

  // A tab, a text of multi-byte UTF-8 characters, the replacement character U+FFFD and the markup
  // characters <, & and " are all allowed. They must come back unchanged after escaping.
  const wxString kept[] = {"tab\there", wxString::FromUTF8("Waage \xE2\x80\x93 S\xC3\xBC" "d \xF0\x9F\x98\x80"),
                           wxString(wxUniChar(0xFFFD)), "a < b & \"c\""};
  wxXmlNode* device = config.GetFirstDevice();
  for (const wxString& text : kept) {
    SCOPED_TRACE(text.utf8_string());
    // Each text goes in through Update, then must pass xmllint, the server's reader and a fresh
    // Load with the annotation unchanged.
    ASSERT_TRUE(config.UpdateDevice(device, {"B1", "qTAV", "COM1", "", text, "true"}));
    const wiztest::ProgramResult lint = wiztest::RunProgram({"/usr/bin/xmllint", "--noout", path});
    EXPECT_EQ(lint.exitCode, 0) << lint.output;
    const wiztest::ProgramResult server = ServerReads(path);
    EXPECT_EQ(server.exitCode, 0) << server.output;
    DeviceConfig again;
    ASSERT_TRUE(again.Load(path));
    DeviceInfo info;
    ASSERT_TRUE(again.ReadDevice(again.GetFirstDevice(), info));
    EXPECT_EQ(info.annotation, text);
  }
  // No allowed text logged an error: the count is still the one the refusals reached.
  EXPECT_EQ(log.Texts(wxLOG_Error).size(), errors);
}

}  // namespace
