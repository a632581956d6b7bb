#pragma once
// Shared set-up of the request-path tests: a kit entry with an address space
// of the tests' choosing (or of the staged "typecfg.xml"), the request path
// installed as the tags' gateway, communication units on library copies in
// a private program folder, and an in-process client. Tear-down stops
// everything in the application's order.
#include <gtest/gtest.h>

#include <future>
#include <ostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "opckit/da/client.h"
#include "opckit/da/entry.h"
#include "server/config_repository.h"
#include "server/node.h"
#include "server/request_path.h"
#include "server/tests/comms_unit_fixture.h"
#include "server/tests/space_fixture.h"
#include "server/xmlconfig_file.h"
#include "testsupport/eventually.h"

// Shows kit values as text in test failures.
inline void PrintTo(const SOCmnVariant& value, std::ostream* out) { *out << '"' << value.toString() << '"'; }

namespace pathtest {

constexpr int kWaitMs = 20000;
// Long enough that no keep-alive ("WS") or reopen comes within a test.
constexpr std::uint32_t kNoTurnMs = 600000;

class RequestPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConfigRepository::release();
    CommandGateway::set(&path);
  }
  void TearDown() override {
    shutDown();
    ConfigRepository::release();
  }

  // As the application stops: no more results, no clients, no I/O thread.
  void shutDown() {
    client.release();
    path.stopCommsUnits();
    entry.stop();
    path.stopIoThread();
    path.destroyCommsUnits();
    CommandGateway::set(nullptr);
    entry.terminate();
  }

  // Reads a configuration file into the repository.
  bool readConfig(const std::string& file) {
    SOCmnPointer<XmlconfigFile> reader = SOCmnNew<XmlconfigFile>(file.c_str(), settings);
    return reader->load() && reader->parse();
  }

  // Places one item of `device` below its branch (made on first use).
  SOCmnPointer<Tag> place(const char* device, const char* id, const char* datatype = "string",
                          const char* command = "") {
    SOCmnPointer<SODaSNode> branch = ::addBranch(entry.getNameSpaceRoot(), SOCmnNew<CNode>(SOCmnString(device)));
    return CNode::addKelvaringTag(branch, device, *spacetest::itemConfig(id, datatype, command), path.getTags());
  }
  // Places a tag built by the test.
  SOCmnPointer<Tag> placeTag(const char* device, const char* id, const SOCmnPointer<Tag>& tag) {
    SOCmnPointer<SODaSNode> branch = ::addBranch(entry.getNameSpaceRoot(), SOCmnNew<CNode>(SOCmnString(device)));
    return CNode::placeTag(branch, *spacetest::itemConfig(id), tag, path.getTags());
  }

  // Builds the command index and starts the I/O thread.
  void startIo() {
    path.buildCommandIndex();
    ASSERT_TRUE(path.startIoThread());
  }
  // Adds a unit for `device` on a library of the program folder and waits
  // until its session is open.
  bool connect(const char* device, const char* library, const std::string& port = "COM1",
               const std::string& modus = "/b 9600", std::uint32_t idleWaitMs = kNoTurnMs) {
    path.addCommsUnit(std::make_unique<CommsUnit>(device, port.c_str(), modus.c_str(), library, path,
                                                  folder.path(), idleWaitMs));
    return testfix::eventually([&] { return path.isConnected(device); }, kWaitMs);
  }

  SODaSItemValue readNow(const char* itemId) { return client.read({itemId}, 0, std::chrono::milliseconds(kWaitMs))[0]; }
  HRESULT writeNow(const char* itemId, SOCmnVariant value) {
    return client.write({{itemId, std::move(value)}}, false, std::chrono::milliseconds(kWaitMs))[0].result;
  }
  // A read or write that runs on a thread of its own until its request completes.
  std::future<SODaSItemValue> startRead(const char* itemId) {
    return std::async(std::launch::async, [this, id = SOCmnString(itemId)] { return readNow(id.c_str()); });
  }
  std::future<HRESULT> startWrite(const char* itemId, SOCmnVariant value) {
    return std::async(std::launch::async,
                      [this, id = SOCmnString(itemId), value] { return writeNow(id.c_str(), value); });
  }

  unittest::TraceCapture trace;
  TraceSettings settings;
  unittest::ProgramFolder folder;
  SODaSEntry entry;
  RequestPath path{entry};
  SODaSClient client{entry};
};

}  // namespace pathtest
