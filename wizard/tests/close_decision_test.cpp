// What the main window does with the server when it closes, for every
// combination of what it knows and the answer to its question.
#include <gtest/gtest.h>
#include <wx/defs.h>

#include "wizard/close_decision.h"

namespace {

constexpr bool T = true;
constexpr bool F = false;

struct Row {
  bool changed, running, autoStart, startedForTest;
  int answer;
  ClosePlan plan;  // ask, stop, start again, stop the test server
};

const Row kRows[] = {
    // Nothing changed: never a question, even with the server running.
    {F, F, F, F, wxYES, {F, F, F, F}},
    {F, F, F, T, wxYES, {F, F, F, F}},
    {F, F, T, F, wxYES, {F, F, F, F}},
    {F, F, T, T, wxYES, {F, F, F, F}},
    {F, T, F, F, wxYES, {F, F, F, F}},
    {F, T, F, T, wxYES, {F, F, F, T}},  // started for the test: stopped anyway
    {F, T, T, F, wxYES, {F, F, F, F}},
    {F, T, T, T, wxYES, {F, F, F, F}},  // it starts by itself anyway: left running
    // Changed while the server is stopped: no question, nothing started.
    {T, F, F, F, wxYES, {F, F, F, F}},
    {T, F, F, T, wxYES, {F, F, F, F}},
    {T, F, T, F, wxYES, {F, F, F, F}},
    {T, F, T, T, wxYES, {F, F, F, F}},
    // Changed while it runs: the question; yes restarts it with automatic
    // start and only stops it without.
    {T, T, F, F, wxYES, {T, T, F, F}},
    {T, T, F, F, wxNO, {T, F, F, F}},
    {T, T, F, T, wxYES, {T, T, F, T}},  // the second stop finds it stopped
    {T, T, F, T, wxNO, {T, F, F, T}},
    {T, T, T, F, wxYES, {T, T, T, F}},
    {T, T, T, F, wxNO, {T, F, F, F}},
    {T, T, T, T, wxYES, {T, T, T, F}},
    {T, T, T, T, wxNO, {T, F, F, F}},
};

TEST(CloseDecisionTest, TheTable) {
  for (const Row& row : kRows) {
    const CloseFacts facts{row.changed, row.running, row.autoStart, row.startedForTest};
    SCOPED_TRACE(testing::Message() << "changed " << row.changed << " running " << row.running << " auto "
                                    << row.autoStart << " test " << row.startedForTest << " yes "
                                    << (row.answer == wxYES));
    EXPECT_EQ(AsksRestart(facts), row.plan.askRestart);
    const ClosePlan plan = PlanClose(facts, row.answer);
    EXPECT_EQ(plan.askRestart, row.plan.askRestart);
    EXPECT_EQ(plan.stop, row.plan.stop);
    EXPECT_EQ(plan.startAgain, row.plan.startAgain);
    EXPECT_EQ(plan.stopTestServer, row.plan.stopTestServer);
  }
}

TEST(CloseDecisionTest, AnAnswerWithoutAQuestionChangesNothing) {
  for (int answer : {wxYES, wxNO, wxCANCEL}) {
    EXPECT_EQ(PlanClose({F, T, T, F}, answer), ClosePlan{});
    EXPECT_EQ(PlanClose({T, F, T, T}, answer), ClosePlan{});
  }
}

TEST(CloseDecisionTest, TheQuestionHasItsThreeLineBreaksBeforeTheAsk) {
  EXPECT_EQ(RestartQuestion(),
            "The OPC server is already running!\n"
            "In order to apply the changes the OPC server must be restarted.\n"
            "Restarting the OPC server, all client connections will be lost.\n\n\n"
            "Would you like to restart the OPC Server now?");
}

}  // namespace
