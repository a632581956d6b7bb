#pragma once
// The benchmarks' yardstick: a bare cpp-httplib server on loopback that
// answers every POST to one path with the same bytes, so a round trip costs
// only HTTP and the network stack.
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

class BareServer {
 public:
  // `workers` threads serve the connections (0: cpp-httplib's default).
  BareServer(const std::string& path, std::string reply, unsigned workers = 0) : reply_(std::move(reply)) {
    if (workers > 0) server_.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1000);
    server_.Post(path, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply_, "text/xml; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  BareServer(const BareServer&) = delete;
  BareServer& operator=(const BareServer&) = delete;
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
