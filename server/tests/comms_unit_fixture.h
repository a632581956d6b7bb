#pragma once
// Shared set-up of the communication-unit tests: a private program folder, a
// result sink that records every result, a tag that reads the device error
// number of an "ED;F" reply, and a capture of the trace lines.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "opckit/core/trace.h"
#include "platform/files.h"
#include "server/comms_unit.h"
#include "server/result_sink.h"
#include "server/tag.h"

namespace unittest {

// The number after the last ';' of an "ED;F" reply, as item tags read it.
class ErrorNumberTag : public Tag {
 public:
  bool errorFromResponse(const SOCmnString& reply, int& errorCode) override {
    errorCode = 0;
    if (reply.left(4) != "ED;F") return false;
    const int semicolon = reply.reverseFind(';');
    if (semicolon > 2) errorCode = std::atoi(reply.c_str() + semicolon + 1);
    return false;
  }

 protected:
  ~ErrorNumberTag() override = default;
};

inline SOCmnPointer<Tag> newTag() { return SOCmnPointer<Tag>(SOCmnNew<ErrorNumberTag>()); }

struct Result {
  std::string device;
  std::string command;
  std::string reply;
  int libraryResult = 0;
  int errorCode = 0;
  Tag* requester = nullptr;
};

class RecordingSink : public ResultSink {
 public:
  void handleResult(const SOCmnString& deviceName, const SOCmnString& command, const SOCmnString& reply,
                    int libraryResult, int errorCode, const SOCmnPointer<Tag>& requester) override {
    std::lock_guard lock(mutex_);
    results_.push_back({deviceName.str(), command.str(), reply.str(), libraryResult, errorCode, requester.get()});
    changed_.notify_all();
  }
  void unitFreed() override { ++freed_; }
  // How often the unit reported the end of a call of its own.
  int freed() const { return freed_; }
  // Waits until `count` results have come; false after `timeoutMs`.
  bool waitFor(std::size_t count, int timeoutMs = 10000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return results_.size() >= count; });
  }
  std::vector<Result> results() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Result> results_;
  std::atomic<int> freed_{0};
};

// Every trace line as "source id|text", all levels on.
class TraceCapture {
 public:
  TraceCapture() {
    SOCmnTrace& trace = SOCmnTrace::instance();
    trace.setLevels(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0);
    trace.enableTraceToFile(false);
    trace.setDebugOutput([this](const SOCmnString& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(sourceAndText(line.str()));
    });
  }
  ~TraceCapture() {
    SOCmnTrace::instance().setDebugOutput(nullptr);
    SOCmnTrace::instance().setLevels(0xFFFFFFFF, 0xFFFFFFFF, 0, 0);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines whose text contains `part`.
  int count(const std::string& part) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  // The line's source id (35 columns from 27, blanks cut) and text (from 63, without CR LF).
  static std::string sourceAndText(const std::string& line) {
    if (line.size() < 65) return line;
    std::string id = line.substr(27, 35);
    id.erase(id.find_last_not_of(' ') + 1);
    return id + "|" + line.substr(63, line.size() - 65);
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A private program folder, removed afterwards; "Comm_Dll" lies below it.
class ProgramFolder {
 public:
  ProgramFolder() : path_(plat::make_private_temp_dir("comms-unit-")) {}
  ~ProgramFolder() { plat::remove_tree(path_); }
  const std::string& path() const { return path_; }
  std::string copies() const { return plat::join_path(path_, "Comm_Dll"); }
  std::string copy(const std::string& name) const { return plat::join_path(copies(), name); }
  // Puts a library into the folder under `name`.
  bool add(const std::string& from, const std::string& name) const {
    return plat::copy_file(from, plat::join_path(path_, name));
  }

 private:
  std::string path_;
};

}  // namespace unittest
