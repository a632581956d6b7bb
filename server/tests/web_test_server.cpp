// web-test-server: the kit's entry with the OPC XML-DA receiver and the web
// receiver on one loopback port, over an address space of three fake
// balances laid out like the server's own (device branch, "Weight.Net.*",
// "Status.*", "Info.*", "System.Config.*"), built from plain kit tags that
// serve from their caches:
//   Balance1  connected; its net weight moves around 100 g and rests;
//   Balance2  connected; 12.50 kg at rest and balance error 5;
//   Balance3  not connected ("Status.PowerFail" 1, device failure quality).
// The page tests run it as a separate process; it also serves the pages for
// a look in a browser.
//
//   web-test-server --web <folder> [--path <receiver path>] [--port <n>]
//
// Prints "listening on http://127.0.0.1:<port>/<path>" and serves until
// SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "opckit/da/entry.h"
#include "opckit/da/tag.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "server/web_server.h"

namespace {

struct Options {
  std::string web;
  std::string path = "Kelvaring/PELDA";
  int port = -1;  // any free port
};

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--web") options.web = argv[i + 1];
    else if (name == "--path") options.path = argv[i + 1];
    else if (name == "--port") options.port = std::atoi(argv[i + 1]);
    else return false;
  }
  return argc % 2 == 1 && !options.web.empty();
}

SOCmnPointer<SODaSNode> branch(const SOCmnPointer<SODaSNode>& parent, const char* name) {
  auto node = SOCmnNew<SODaSNode>(SOCmnString(name));
  parent->addBranch(node);
  return node;
}

SOCmnPointer<SODaSTag> leaf(const SOCmnPointer<SODaSNode>& parent, const char* name, const SOCmnVariant& value,
                            WORD quality = OPC_QUALITY_GOOD) {
  auto tag = SOCmnNew<SODaSTag>();
  tag->setName(name);
  tag->setNativeDatatype(value.vt());
  tag->getCache()->set(value, quality);
  parent->addLeaf(tag);
  return tag;
}

struct Balance {
  const char* name;
  const char* model;
  const char* serial;
  double weight;
  const char* unit;
  int decimals;
  const char* errorCode;
  const char* errorText;
  bool connected;
};

// The net weight tags of one balance, for the moving weight.
struct NetWeight {
  SOCmnPointer<SODaSTag> value, standStill;
};

NetWeight addBalance(const SOCmnPointer<SODaSNode>& root, const Balance& b) {
  WORD quality = b.connected ? OPC_QUALITY_GOOD : OPC_QUALITY_DEVICE_FAILURE;
  auto device = branch(root, b.name);
  auto net = branch(branch(device, "Weight"), "Net");
  NetWeight tags;
  tags.value = leaf(net, "Value", SOCmnVariant(b.weight), quality);
  leaf(net, "Unit", SOCmnVariant(b.unit), quality);
  leaf(net, "Decimals", SOCmnVariant(std::int32_t{b.decimals}), quality);
  tags.standStill = leaf(net, "FlagStandStill", SOCmnVariant(std::int32_t{1}), quality);
  auto status = branch(device, "Status");
  leaf(status, "ErrorCode", SOCmnVariant(b.errorCode), quality);
  leaf(status, "ErrorString", SOCmnVariant(b.errorText), quality);
  leaf(status, "PowerFail", SOCmnVariant(std::int32_t{b.connected ? 0 : 1}));
  auto info = branch(device, "Info");
  leaf(info, "Model", SOCmnVariant(b.model), quality);
  leaf(info, "SerNo", SOCmnVariant(b.serial), quality);
  auto config = branch(branch(device, "System"), "Config");
  leaf(config, "Request", SOCmnVariant(""));
  leaf(config, "Response", SOCmnVariant(""));
  return tags;
}

// A load that moves for three seconds and rests for two, in grams.
void moveWeight(const NetWeight& tags, std::uint64_t elapsedMs) {
  double seconds = static_cast<double>(elapsedMs % 5000) / 1000.0;
  bool resting = seconds >= 3.0;
  double phase = resting ? 3.0 : seconds;
  double grams = std::round((100.0 + 25.0 * std::sin(phase * 1.8)) * 1000.0) / 1000.0;
  tags.value->getCache()->set(SOCmnVariant(grams), OPC_QUALITY_GOOD);
  tags.standStill->getCache()->set(SOCmnVariant(std::int32_t{resting ? 1 : 0}), OPC_QUALITY_GOOD);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: web-test-server --web <folder> [--path <receiver path>] [--port <n>]\n");
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread started below inherits it

  SODaSEntry entry;
  entry.setVendorInfo("Kelvaring PELDA web test server");
  entry.setVersionInfo(1, 0, 0);
  auto root = entry.getNameSpaceRoot();
  NetWeight moving =
      addBalance(root, {"Balance1", "Lab balance 220", "0123456789", 100.0, "g", 3, "", " ", true});
  addBalance(root, {"Balance2", "Bench scale 30", "9876543210", 12.5, "kg", 2, "5", "Balance error 5", true});
  addBalance(root, {"Balance3", "Lab balance 120", "5555555555", 0.0, "g", 4, "", "", false});

  entry.setHTTPAddress("127.0.0.1");
  entry.setHTTPPort(options.port);
  if (!entry.addXMLDAReceiver(options.path) ||
      !entry.addHTTPReceiver(SOCmnNew<WebServer>(SOCmnString(options.path), options.web)) || !entry.start()) {
    std::fprintf(stderr, "web-test-server: cannot listen on port %d\n", options.port);
    return 1;
  }
  std::size_t pathStart = options.path.find_first_not_of('/');
  std::printf("listening on http://127.0.0.1:%d/%s\n", entry.getHTTPPort(),
              pathStart == std::string::npos ? "" : options.path.c_str() + pathStart);
  std::fflush(stdout);

  std::atomic<bool> stopping{false};
  plat::Thread mover;
  mover.start([&] {
    const std::uint64_t start = plat::monotonic_ms();
    while (!stopping) {
      moveWeight(moving, plat::monotonic_ms() - start);
      plat::sleep_ms(100);
    }
  });
  int signal = 0;
  sigwait(&stopSignals, &signal);
  stopping = true;
  mover.join();
  entry.terminate();
  return 0;
}
