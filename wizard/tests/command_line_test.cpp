// The command line: which action a set of switches gives, what the actions
// do, and the configuration folder and import they rely on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <wx/filename.h>
#include <wx/msgout.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "wizard/app_paths.h"
#include "wizard/command_line.h"
#include "wizard/server_control.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

using Action = CommandLine::Action;

// What the toolkit prints for usage and syntax errors.
class MessageCapture : public wxMessageOutput {
 public:
  // Installs itself as the toolkit's message output and puts back the previous one on destruction.
  // Captures therefore nest, and each one sees only what is printed while it lives.
  MessageCapture() : m_previous(wxMessageOutput::Set(this)) {}
  ~MessageCapture() override { wxMessageOutput::Set(m_previous); }
  // Appends rather than replaces, so several outputs in one capture build up one string, e.g. the
  // usage followed by the abort line.
  void Output(const wxString& text) override { output += text; }
  wxString output;

 private:
  wxMessageOutput* m_previous;
};

// Puts the program name first and a null pointer last, as a real argv has. `args` is a by-value
// copy that outlives the call, so the wide buffers that argv points into stay valid while
// ParseCommandLine reads them.
CommandLine Parse(std::vector<wxString> args) {
  args.insert(args.begin(), "Dorvane.exe");
  std::vector<wxChar*> argv;
  for (wxString& a : args) argv.push_back(const_cast<wxChar*>(a.wc_str()));
  argv.push_back(nullptr);
  return ParseCommandLine(static_cast<int>(args.size()), argv.data());
}

// Constructing it makes it the server control and destroying it sets the control to null. Stop
// always fails while start and wait succeed, so the recorded calls and return values show which
// steps an action reached.
class FakeServerControl : public ServerControl {
 public:
  FakeServerControl() { SetServerControl(this); }
  ~FakeServerControl() override { SetServerControl(nullptr); }
  bool StartServer(unsigned timeoutMs) override {
    calls.push_back("start " + std::to_string(timeoutMs));
    return true;
  }
  bool StopServer(unsigned timeoutMs) override {
    calls.push_back("stop " + std::to_string(timeoutMs));
    return false;
  }
  bool WaitForChildEnd(unsigned timeoutMs) override {
    calls.push_back("wait " + std::to_string(timeoutMs));
    return true;
  }
  std::vector<std::string> calls;
};

TEST(CommandLineTest, SwitchesGiveOneAction) {
  const wxString here = wxFileName::GetCwd();
  struct Case {
    std::vector<wxString> args;
    Action action;
    wxString file;
    bool force;
    // An empty string means nothing at all may be printed for that case.
    const char* printed;  // part of what the toolkit prints, or ""
  };
  // Rules the table pins down: stop wins over start; start drops an import file but keeps force;
  // help wins over any other switch; force alone stays interactive. A relative import file is made
  // absolute against the working folder, so "cfg.xml" run in /home/a gives "/home/a/cfg.xml".
  const Case cases[] = {
      {{}, Action::Interactive, "", false, ""},
      {{"-k", "-s"}, Action::Stop, "", false, ""},
      {{"--start"}, Action::Start, "", false, ""},
      {{"-s", "-c", "x.xml", "-f"}, Action::Start, "", true, ""},
      {{"-c", "cfg.xml"}, Action::Import, here + "/cfg.xml", false, ""},
      {{"-c", "cfg.xml", "-f"}, Action::Import, here + "/cfg.xml", true, ""},
      {{"--impcfg=/srv/lab.xml", "--force"}, Action::Import, "/srv/lab.xml", true, ""},
      {{"-f"}, Action::Interactive, "", true, ""},
      {{"-h"}, Action::Help, "", false, ""},  // the usage goes to standard output
      {{"--help", "-k"}, Action::Help, "", false, ""},
      {{"-x"}, Action::SyntaxError, "", false, "Unknown option"},
      {{"-c"}, Action::SyntaxError, "", false, "impcfg"},
      {{"extra"}, Action::SyntaxError, "", false, "import device config file"},
  };
  for (const Case& c : cases) {
    // Names the failing case by its arguments joined with blanks, e.g. "-c cfg.xml -f".
    SCOPED_TRACE(wxJoin(wxArrayString(c.args.size(), c.args.data()), ' ').ToStdString());
    // A fresh capture per case, so text printed for one case cannot count for the next.
    MessageCapture printed;
    CommandLine cl = Parse(c.args);
    EXPECT_EQ(cl.action, c.action);
    EXPECT_EQ(cl.importFile, c.file);
    EXPECT_EQ(cl.force, c.force);
    if (*c.printed) {
      EXPECT_TRUE(printed.output.Contains(c.printed)) << printed.output;
    } else {
      EXPECT_EQ(printed.output, "");
    }
  }
}

TEST(CommandLineTest, ActionsReachTheServerControllerOrSaySo) {
  wiztest::LogCapture log;
  {
    FakeServerControl control;
    // The expected calls show that a stop is followed by a wait for the child's end even when the
    // stop fails. The failed stop makes the action return false and logs exactly one error.
    EXPECT_FALSE(RunCommandLineAction(Parse({"-k", "-s"})));  // the fake's stop fails
    EXPECT_TRUE(RunCommandLineAction(Parse({"-s"})));
    EXPECT_EQ(control.calls, (std::vector<std::string>{"stop 10000", "wait 10000", "start 10000", "wait 10000"}));
    EXPECT_EQ(log.Texts(wxLOG_Error), std::vector<wxString>{"Could not stop OPC server."});
  }
  // The fake's destructor has set the control to null. This stop fails as well and adds a second
  // logged error.
  EXPECT_FALSE(RunCommandLineAction(Parse({"-k"})));
  EXPECT_EQ(log.Texts(wxLOG_Error).size(), 2u);

  // Printed, never a box.
  MessageCapture printed;
  // An unknown switch is reported through the message output, ending with the abort line, and the
  // action fails. Help succeeds and logs no message.
  EXPECT_FALSE(RunCommandLineAction(Parse({"-q"})));
  EXPECT_TRUE(printed.output.EndsWith("Syntax error detected, aborting.")) << printed.output;
  EXPECT_TRUE(RunCommandLineAction(Parse({"-h"})));
  EXPECT_TRUE(log.Texts(wxLOG_Message).empty());
}

// With this mask, folders created by the import come out as 0755, which the checks below expect.
TEST(CommandLineTest, ImportCreatesTheFolderAndReplacesOnlyWithForce) {
  ::umask(022);
  const std::string folder = wiztest::ConfigFolder();
  const std::string target = folder + "/devcfg.xml";
  const std::string first = plat::join_path(plat::machine_dir(), "first.xml");
  const std::string second = plat::join_path(plat::machine_dir(), "second.xml");
  ASSERT_TRUE(plat::write_file_atomic(first, "<configuration>first</configuration>"));
  ASSERT_TRUE(plat::write_file_atomic(second, "<configuration>second</configuration>"));
  // The folder must not exist beforehand, so the first import has to create it and its parent.
  ASSERT_FALSE(plat::is_directory(folder));
  wiztest::LogCapture log;
  wiztest::PromptRecorder prompts;

  EXPECT_TRUE(RunCommandLineAction(Parse({"-c", first})));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits too, so any of them being set
  // would also fail the check.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(plat::dir_of(folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(plat::read_file(target), "<configuration>first</configuration>");

  // Without force, an existing target is kept and no backup is made. The error names the target
  // and the force switch, and the action fails.
  EXPECT_FALSE(RunCommandLineAction(Parse({"-c", second})));
  EXPECT_EQ(plat::read_file(target), "<configuration>first</configuration>");
  EXPECT_FALSE(plat::file_exists(target + ".bak"));
  EXPECT_EQ(log.Texts(wxLOG_Error),
            std::vector<wxString>{"\"" + target +
                                  "\" already exists and was not replaced; use the force switch to replace it."});

  // With force, the target is replaced and its previous content is kept beside it with ".bak"
  // appended.
  EXPECT_TRUE(RunCommandLineAction(Parse({"-c", second, "-f"})));
  EXPECT_EQ(plat::read_file(target), "<configuration>second</configuration>");
  EXPECT_EQ(plat::read_file(target + ".bak"), "<configuration>first</configuration>");

  // A missing source is reported with its absolute path and leaves the target as it was.
  EXPECT_FALSE(RunCommandLineAction(Parse({"-c", "missing.xml", "-f"})));
  EXPECT_EQ(log.Texts(wxLOG_Error).back(),
            "File \"" + wxFileName::GetCwd() + "/missing.xml\" doesn't exist!");
  EXPECT_EQ(plat::read_file(target), "<configuration>second</configuration>");
  // Every import outcome above went to the log; none raised a prompt.
  EXPECT_TRUE(prompts.calls.empty());
}

TEST(CommandLineTest, EnsureConfigDirFailsOnAComponentThatIsAFile) {
  const std::string blocker = plat::join_path(plat::program_data_dir(), "Kelvaring");
  // A file stands where the configuration folder's parent component must be, so creating the
  // folder fails.
  ASSERT_TRUE(plat::write_file_atomic(blocker, "not a folder"));
  wiztest::PromptRecorder prompts;
  // Passing true fails without a prompt; passing false shows exactly one error box ending with the
  // exit notice.
  EXPECT_FALSE(EnsureConfigDir(true));
  EXPECT_TRUE(prompts.calls.empty());
  EXPECT_FALSE(EnsureConfigDir(false));
  ASSERT_EQ(prompts.calls.size(), 1u);
  EXPECT_EQ(prompts.calls[0].message, "Could not create \"" + blocker + "\".\n\n\nApplication will now exit.");
  EXPECT_EQ(prompts.calls[0].caption, "Error");
  EXPECT_EQ(prompts.calls[0].style, wxOK | wxICON_ERROR);

  // The import stops at the same blocker and shows the box once more, unlike its other errors,
  // which only go to the log.
  EXPECT_FALSE(RunCommandLineAction(Parse({"-c", blocker})));  // the import needs the folder
  EXPECT_EQ(prompts.calls.size(), 2u);
}

TEST(CommandLineTest, ConfigFilesAreFoundInTheirPlaces) {
  ASSERT_TRUE(plat::make_dirs(wiztest::ConfigFolder()));
  EXPECT_EQ(GetConfigDir(), wiztest::ConfigFolder());
  EXPECT_EQ(GetDevCfgPath(), wiztest::ConfigFolder() + "/devcfg.xml");
  const std::string work = plat::make_private_temp_dir("wizard-work-");
  ASSERT_TRUE(plat::change_dir(work));
  ASSERT_TRUE(plat::write_file_atomic(work + "/typecfg.xml", "x"));
  ASSERT_TRUE(plat::write_file_atomic(wiztest::ConfigFolder() + "/typecfg.xml", "x"));
  // A folder with the file's name is not taken as the file.
  ASSERT_TRUE(plat::make_dirs(work + "/devcfg.xml"));  // a folder does not count

  // The working folder gives a "./" relative path. With both places allowed, the copy in the
  // configuration folder is the one returned.
  EXPECT_EQ(SearchConfigFile("typecfg.xml", kInWorkingDir), "./typecfg.xml");
  EXPECT_EQ(SearchConfigFile("typecfg.xml", kInConfigDir | kInWorkingDir), wiztest::ConfigFolder() + "/typecfg.xml");
  EXPECT_EQ(SearchConfigFile("devcfg.xml", kInWorkingDir), "");
  EXPECT_EQ(SearchConfigFile("devcfg.xml", kInConfigDir), "");
  plat::remove_tree(work);
}

}  // namespace
