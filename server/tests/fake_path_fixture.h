#pragma once
// The request path on the fake scale library: FakeScale.dll stands in the
// program folder as "Qtavlink.dll", its board is reset for every test, and
// a command still held at the end is let go.
#include "server/tests/fake_scale/board.h"
#include "server/tests/request_path_fixture.h"

namespace pathtest {

class FakeScalePathTest : public RequestPathTest {
 protected:
  void SetUp() override {
    RequestPathTest::SetUp();
    board().reset();
    ASSERT_TRUE(folder.add(FAKE_SCALE_PATH, "Qtavlink.dll"));
  }
  void TearDown() override {
    board().release();
    RequestPathTest::TearDown();
  }
  static fake_scale::Board& board() { return fake_scale::Board::instance(); }
};

}  // namespace pathtest
