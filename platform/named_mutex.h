#pragma once
// A named mutex as CreateMutex makes one without asking for ownership: a
// name that exists, machine-wide, while any process holds it open, and tells
// the one that opens it whether somebody had it open already
// (ERROR_ALREADY_EXISTS on Windows). It is a lock file in run/mutex/ that each
// holder keeps a shared flock on, so a holder that ends, however it ends,
// lets go of it.
#include <string>

namespace plat {

class NamedMutex {
 public:
  NamedMutex() = default;
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;
  ~NamedMutex() { close(); }

  // Opens the mutex `name` (a plain name: no separators, not "." or "..").
  // False when the name is not plain or run/ cannot be used.
  bool open(const std::string& name);
  void close();
  // Whether another holder (this process or another) had it open when open() ran.
  bool already_existed() const { return already_existed_; }

 private:
  int fd_ = -1;
  bool already_existed_ = false;
};

}  // namespace plat
