// The texts of the wizard's message boxes.
#include <gtest/gtest.h>
#include <wx/defs.h>

#include "wizard/prompt.h"
#include "wizard/tests/wizard_test_support.h"

namespace {

// Each helper's box is captured by the recorder, so the four calls can be checked in order by
// index.
TEST(PromptTest, BoxesCarryTheirTextsCaptionsAndButtons) {
  wiztest::PromptRecorder prompts;
  ShowInfo(nullptr, "Done.");
  ShowError(nullptr, "Failed.", "port in use");
  ShowFatal(nullptr, "Broken.", "disk full");
  ShowMessage(nullptr, wxYES_NO, "Sure?");
  ASSERT_EQ(prompts.calls.size(), 4u);
  EXPECT_EQ(prompts.calls[0].message, "Done.");
  EXPECT_EQ(prompts.calls[0].caption, "Info");
  EXPECT_EQ(prompts.calls[0].style, wxOK | wxICON_INFORMATION);
  // ShowError puts the reason below the message after a blank line and a "Reason:" line, in single
  // quotes.
  EXPECT_EQ(prompts.calls[1].message, "Failed.\n\nReason:\n'port in use'");
  EXPECT_EQ(prompts.calls[1].caption, "Info");  // errors are captioned "Info" too
  EXPECT_EQ(prompts.calls[1].style, wxOK | wxICON_ERROR);
  // ShowFatal keeps the same reason block, adds two more blank lines and the exit notice, and
  // unlike ShowError is captioned "Error".
  EXPECT_EQ(prompts.calls[2].message, "Broken.\n\nReason:\n'disk full'\n\n\nApplication will now exit.");
  EXPECT_EQ(prompts.calls[2].caption, "Error");
  EXPECT_EQ(prompts.calls[2].style, wxOK | wxICON_ERROR);
  EXPECT_EQ(prompts.calls[3].style, wxYES_NO);
  // Prompt returns the recorder's fixed answer, so here wxOK comes back for a wxYES_NO box.
  EXPECT_EQ(Prompt(nullptr, "Continue?", "Question", wxYES_NO), wxOK);  // the recorder's answer
}

}  // namespace
