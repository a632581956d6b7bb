// OPC XML-DA Read served from the cache, against a bare cpp-httplib handler
// that returns the same response bytes: requests per second and latency on
// 1 and 16 connections, for a read of 1 item and of 50 items. Everything
// runs on loopback; each measurement is bounded in time and is the median of
// five alternating rounds. First, how long adding 100000 tags to one branch
// of the address space takes, and the memory its index takes.
//   xmlda_bench [seconds per measurement] [rounds of the service-alone loop]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "opckit/da/tests/test_space.h"
#include "opckit/xmlda/receiver.h"

namespace {

using Clock = std::chrono::steady_clock;
const char* kPath = "/OPC/XMLDA";
const std::string kNs = "http://opcfoundation.org/webservices/XMLDA/1.0/";
const unsigned kWorkers = 40;

std::string readRequest(int items) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><Read xmlns=\"" +
      kNs + "\"><Options ReturnItemName=\"true\" ReturnItemTime=\"true\"/><ItemList MaxAge=\"3600000\">";
  for (int i = 0; i < items; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Bulk.Item%02d", i);
    body += "<Items ItemName=\"" + std::string(name) + "\"/>";
  }
  return body + "</ItemList></Read></soap:Body></soap:Envelope>";
}

struct Result {
  double rps = 0, meanUs = 0, p50Us = 0, p99Us = 0;
  long errors = 0;
};

Result load(int port, const std::string& body, int connections, double seconds) {
  std::vector<std::vector<double>> latencies(connections);
  std::atomic<long> errors{0};
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_tcp_nodelay(true);
      client.set_keep_alive(true);
      httplib::Headers headers{{"SOAPAction", "\"" + kNs + "Read\""}};
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        auto res = client.Post(kPath, headers, body, "text/xml; charset=utf-8");
        auto t1 = Clock::now();
        if (!res || res->status != 200) {
          ++errors;
          continue;
        }
        latencies[c].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Result r;
  r.errors = errors;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  double sum = 0;
  for (double v : all) sum += v;
  r.rps = all.size() / seconds;
  r.meanUs = sum / all.size();
  r.p50Us = all[all.size() / 2];
  r.p99Us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

constexpr int kRounds = 5;

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

void branchGrowth() {
  constexpr int kTags = 100000;
  SODaSEntry entry;
  auto branch = SOCmnNew<SODaSNode>(SOCmnString("Big"));
  entry.getNameSpaceRoot()->addBranch(branch);
  std::vector<SOCmnPointer<SODaSTag>> tags(kTags);
  for (int i = 0; i < kTags; ++i) {
    tags[i] = SOCmnNew<SODaSTag>();
    tags[i]->setName(SOCmnString::formatted("Tag%06d", i));
  }
  long before = residentKiB();
  auto t0 = Clock::now();
  for (auto& tag : tags) branch->addLeaf(tag);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("address space: %d tags added to one branch in %.1f ms; the branch grew by %.1f MB\n", kTags, ms,
              (residentKiB() - before) / 1024.0);
}

// The round with the median rate.
Result median(std::vector<Result> rounds) {
  std::sort(rounds.begin(), rounds.end(), [](const Result& a, const Result& b) { return a.rps < b.rps; });
  return rounds[rounds.size() / 2];
}

// A bare cpp-httplib server answering every POST with `reply`.
class BareServer {
 public:
  explicit BareServer(std::string reply) : reply_(std::move(reply)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000);
    server_.Post(kPath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply_, "text/xml; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BareServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string reply_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

void print(const char* what, int items, int connections, const Result& r, double base) {
  std::printf("| %-12s | %2d | %2d | %9.0f | %8.1f | %8.1f | %8.1f | %5.2f | %ld |\n", what, items, connections, r.rps,
              r.meanUs, r.p50Us, r.p99Us, base > 0 ? r.rps / base : 1.0, r.errors);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  branchGrowth();
  SODaSEntry entry;
  kittest::TestApp app;
  kittest::buildTestSpace(entry, app);
  entry.setHTTPAddress("127.0.0.1");
  entry.setHTTPPort(-1);
  entry.setHTTPWorkerCount(kWorkers);
  entry.addXMLDAReceiver("OPC/XMLDA");
  if (!entry.start()) return 1;
  if (seconds <= 0) seconds = 0.001;
  // The service alone, without HTTP: processor time per Read message.
  auto receiver = SOCmnNew<SOXmlDaReceiver>(entry, SOCmnString("OPC/XMLDA"));
  for (int items : {1, 50}) {
    std::string body = readRequest(items);
    const int serveRounds = argc > 2 ? std::atoi(argv[2]) : 2000;
    std::clock_t t0 = std::clock();
    for (int i = 0; i < serveRounds; ++i) receiver->serve("", body);
    double us = 1e6 * static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC / serveRounds;
    std::printf("service alone, %d item(s): %.1f us processor time per Read\n", items, us);
  }
  std::printf("| server       | items | connections | requests/s | mean us | p50 us | p99 us | ratio | errors |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (int items : {1, 50}) {
    std::string body = readRequest(items);
    httplib::Client probe("127.0.0.1", entry.getHTTPPort());
    auto sample = probe.Post(kPath, {{"SOAPAction", "\"" + kNs + "Read\""}}, body, "text/xml; charset=utf-8");
    if (!sample || sample->status != 200) return 2;
    BareServer bare(sample->body);
    for (int connections : {1, 16}) {
      // Alternating rounds, so that a change of the machine's load hits both.
      std::vector<Result> bareRounds, ourRounds;
      for (int round = 0; round < kRounds; ++round) {
        bareRounds.push_back(load(bare.port(), body, connections, seconds / kRounds));
        ourRounds.push_back(load(entry.getHTTPPort(), body, connections, seconds / kRounds));
      }
      Result baseline = median(bareRounds);
      Result ours = median(ourRounds);
      print("bare httplib", items, connections, baseline, 0);
      print("XML-DA", items, connections, ours, baseline.rps);
    }
  }
  entry.terminate();
  return 0;
}
