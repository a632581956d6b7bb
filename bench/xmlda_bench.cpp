// OPC XML-DA Read served from the cache, against a bare cpp-httplib handler
// that returns the same response bytes: requests per second and latency on
// 1 and 16 connections, for a read of 1 item and of 50 items. Everything
// runs on loopback. Each round of the XML-DA service runs right beside a
// round of the bare handler (which goes first alternates); the figures are
// the medians of the rounds and of the pairs' ratios (XML-DA over bare).
// Before that, the service alone (no HTTP): wall time per Read message on
// one thread after a warm-up, median of the rounds, with the processor time
// of that thread, whose time an item is held to an aim (the wall time on a
// loaded machine holds the time the thread waited for a processor). First, how long adding 100000 tags to one branch of the
// address space takes, and the memory its index takes.
//   xmlda_bench [seconds per server and case] [rounds]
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

#include "bench/verdict.h"
#include "bench/bare_server.h"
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The medians of several rounds, figure by figure.
Result medians(const std::vector<Result>& rounds) {
  auto of = [&rounds](double Result::*figure) {
    std::vector<double> values;
    for (const Result& r : rounds) values.push_back(r.*figure);
    return median(values);
  };
  Result m{of(&Result::rps), of(&Result::meanUs), of(&Result::p50Us), of(&Result::p99Us), 0};
  for (const Result& r : rounds) m.errors += r.errors;
  return m;
}

double threadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

constexpr double kServiceAimUs = 0.5;  // processor time an item of a 50-item Read

// The service alone: wall and processor time per Read on this thread, after
// a warm-up; the medians of `rounds` rounds of `perRound` Reads. False when
// a Read of 50 items takes more than the aim an item.
bool serviceAlone(SOXmlDaReceiver& receiver, int items, int rounds, int perRound) {
  const std::string body = readRequest(items);
  for (int i = 0; i < perRound; ++i) receiver.serve("", body);
  std::vector<double> wall, cpu;
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    const double cpu0 = threadCpuUs();
    for (int i = 0; i < perRound; ++i) receiver.serve("", body);
    cpu.push_back((threadCpuUs() - cpu0) / perRound);
    wall.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / perRound);
  }
  const double perItem = median(cpu) / items;
  std::printf("service alone, %2d item(s): %6.1f us wall time per Read, %6.1f us processor time (%.2f us an item)\n",
              items, median(wall), median(cpu), perItem);
  return items < 50 || perItem <= kServiceAimUs;
}

void print(const char* what, int items, int connections, const Result& r, const char* ratio) {
  std::printf("| %-12s | %2d | %2d | %9.0f | %8.1f | %8.1f | %8.1f | %5s | %ld |\n", what, items, connections, r.rps,
              r.meanUs, r.p50Us, r.p99Us, ratio, r.errors);
}

constexpr double kAim = 0.8;

// XML-DA beside the bare handler, `rounds` pairs after a warm-up of each;
// prints both servers' medians and the median of the pairs' ratios. False
// when the aim is missed.
bool compare(int barePort, int ourPort, const std::string& body, int items, int connections, double seconds,
             int rounds) {
  const double roundSeconds = seconds / rounds;
  load(barePort, body, connections, roundSeconds / 2);
  load(ourPort, body, connections, roundSeconds / 2);
  std::vector<Result> bareRounds, ourRounds;
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    Result bare, ours;
    if (round % 2 == 0) {
      bare = load(barePort, body, connections, roundSeconds);
      ours = load(ourPort, body, connections, roundSeconds);
    } else {
      ours = load(ourPort, body, connections, roundSeconds);
      bare = load(barePort, body, connections, roundSeconds);
    }
    bareRounds.push_back(bare);
    ourRounds.push_back(ours);
    ratios.push_back(bare.rps > 0 ? ours.rps / bare.rps : 0);
  }
  const double ratio = median(ratios);
  char text[16];
  std::snprintf(text, sizeof text, "%.2f", ratio);
  print("bare httplib", items, connections, medians(bareRounds), "");
  print("XML-DA", items, connections, medians(ourRounds), text);
  return ratio >= kAim;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 && std::atof(argv[1]) > 0 ? std::atof(argv[1]) : 3.0;
  const int rounds = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : 21;
  if (std::FILE* loadavg = std::fopen("/proc/loadavg", "r")) {
    double one = 0, five = 0, fifteen = 0;
    if (std::fscanf(loadavg, "%lf %lf %lf", &one, &five, &fifteen) == 3)
      std::printf("load average at start: %.2f, %.2f, %.2f\n", one, five, fifteen);
    std::fclose(loadavg);
  }
  branchGrowth();
  SODaSEntry entry;
  kittest::TestApp app;
  kittest::buildTestSpace(entry, app);
  entry.setHTTPAddress("127.0.0.1");
  entry.setHTTPPort(-1);
  entry.setHTTPWorkerCount(kWorkers);
  entry.addXMLDAReceiver("OPC/XMLDA");
  if (!entry.start()) return 1;
  auto receiver = SOCmnNew<SOXmlDaReceiver>(entry, SOCmnString("OPC/XMLDA"));
  bool serviceMet = true;
  for (int items : {1, 50}) serviceMet = serviceAlone(*receiver, items, rounds, items == 1 ? 20000 : 2000) && serviceMet;
  std::printf("aim (50 items: at most %.1f us of processor time an item): %s\n", kServiceAimUs,
              bench::verdict(serviceMet).c_str());
  std::printf("\n%.1f s per server and case in %d rounds; each XML-DA round beside a bare round, medians of the "
              "rounds,\nratio: median of the pairs' XML-DA/bare requests per second (aim: at least %.2f)\n",
              seconds, rounds, kAim);
  std::printf("| server       | items | connections | requests/s | mean us | p50 us | p99 us | ratio | errors |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  std::string missed;
  for (int items : {1, 50}) {
    std::string body = readRequest(items);
    httplib::Client probe("127.0.0.1", entry.getHTTPPort());
    auto sample = probe.Post(kPath, {{"SOAPAction", "\"" + kNs + "Read\""}}, body, "text/xml; charset=utf-8");
    if (!sample || sample->status != 200) return 2;
    BareServer bare(kPath, sample->body, kWorkers);
    for (int connections : {1, 16}) {
      if (!compare(bare.port(), entry.getHTTPPort(), body, items, connections, seconds, rounds))
        missed += ' ' + std::to_string(items) + '/' + std::to_string(connections);
    }
  }
  const std::string verdict = bench::verdict(missed.empty());
  std::printf("aim (ratio at least %.2f): %s%s%s\n", kAim, verdict.c_str(),
              missed.empty() || verdict != "MISSED" ? "" : " for items/connections", missed.c_str());
  entry.terminate();
  return 0;
}
