#pragma once
// One loaded instance of the staged Qtavlink.dll, loaded with dlopen as the
// server and the wizard load it: a private copy of the file, so that every
// test has an instance of its own even when they share a process.
#include <algorithm>
#include <string>

#include "commlib/scale_api.h"
#include "platform/dynlib.h"
#include "platform/files.h"

namespace qtav::test {

class Qtavlink {
 public:
  Qtavlink() {
    folder_ = plat::make_private_temp_dir("qtav-e2e-");
    const std::string copy = plat::join_path(folder_, "Qtavlink.dll");
    const auto bytes = plat::read_file(PELDA_STAGE_BIN "/Qtavlink.dll");
    if (!bytes || !plat::write_file_atomic(copy, *bytes) || !lib_.open(copy)) return;
    open_ = lib_.function<scale_open_fn>("_scale_open");
    close_ = lib_.function<scale_close_fn>("_scale_close");
    command_ = lib_.function<scale_command_fn>("_scale_command");
    read_ = lib_.function<scale_read_fn>("_scale_read");
  }
  ~Qtavlink() {
    if (close_) close_(0);
    lib_.close();
    plat::remove_tree(folder_);
  }
  Qtavlink(const Qtavlink&) = delete;
  Qtavlink& operator=(const Qtavlink&) = delete;

  bool loaded() const { return open_ && close_ && command_ && read_; }

  int open(const std::string& port, const std::string& modus) { return open_(port.c_str(), modus.c_str()); }
  int close() { return close_(0); }
  std::string command(const std::string& text) {
    char reply[1100];
    int length = 0;
    command_(0, text.data(), static_cast<int>(text.size()), reply, sizeof reply, &length);
    return std::string(reply, static_cast<std::size_t>(length));
  }
  std::string kept_reply() {
    char reply[1100];
    const int n = read_(0, reply, sizeof reply);
    return std::string(reply, static_cast<std::size_t>(std::max(n, 0)));
  }

 private:
  std::string folder_;
  plat::DynLib lib_;
  scale_open_fn open_ = nullptr;
  scale_close_fn close_ = nullptr;
  scale_command_fn command_ = nullptr;
  scale_read_fn read_ = nullptr;
};

}  // namespace qtav::test
