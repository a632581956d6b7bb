#pragma once
// The built Tlqlink.dll of the staged installation, loaded for one test: a
// private copy of the file is loaded, so every test has an instance of its
// own (online flag clear, auto-print pending). The test runs in a private
// working folder, where the library writes "srvtlq.trc" and protocol files.
#include <gtest/gtest.h>

#include <string>

#include "commlib/scale_api.h"
#include "platform/dynlib.h"
#include "platform/files.h"

namespace tlq::test {

class TlqLibrary {
 public:
  TlqLibrary() {
    folder_ = plat::make_private_temp_dir("tlq-e2e-");
    std::string copy = plat::join_path(folder_, "Tlqlink.dll");
    if (!plat::copy_file(plat::join_path(PELDA_STAGE_BIN, "Tlqlink.dll"), copy) || !library_.open(copy)) {
      ADD_FAILURE() << "cannot load Tlqlink.dll: " << library_.error();
      return;
    }
    open_ = library_.function<scale_open_fn>("_scale_open");
    close_ = library_.function<scale_close_fn>("_scale_close");
    command_ = library_.function<scale_command_fn>("_scale_command");
    pid_ = library_.function<scale_pid_fn>("_scale_pid");
    previous_dir_ = plat::current_dir();
    if (!plat::change_dir(folder_)) ADD_FAILURE() << "cannot enter " << folder_;
  }
  ~TlqLibrary() {
    if (close_) close_(0);
    library_.close();
    if (!plat::change_dir(previous_dir_)) ADD_FAILURE() << "cannot return to " << previous_dir_;
    plat::remove_tree(folder_);
  }

  int open(const std::string& port, const std::string& modus) { return open_(port.c_str(), modus.c_str()); }
  int close() { return close_(0); }
  void pid(int id) { pid_(id); }
  // The reply of one command (its CR included), or "<result n>" when the
  // command failed.
  std::string command(const std::string& text) {
    char reply[512];
    int length = 0;
    int r = command_(0, text.data(), static_cast<int>(text.size()), reply, sizeof reply, &length);
    if (r < 0) return "<result " + std::to_string(r) + ">";
    return std::string(reply, static_cast<std::size_t>(length));
  }
  // A file of the working folder ("" when missing).
  std::string file(const std::string& name) const {
    return plat::read_file(plat::join_path(folder_, name)).value_or("");
  }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string previous_dir_;
  plat::DynLib library_;
  scale_open_fn open_ = nullptr;
  scale_close_fn close_ = nullptr;
  scale_command_fn command_ = nullptr;
  scale_pid_fn pid_ = nullptr;
};

// "TLQ" modus for a balance on loopback port `port`.
inline std::string tcp_modus(std::uint16_t port) { return "/ip 127.0.0.1 /pt " + std::to_string(port); }

}  // namespace tlq::test
