#pragma once
// Run-time loading of shared libraries. Every load of a distinct file is an
// independent instance (the libraries carry no SONAME).
#include <string>

namespace plat {

class DynLib {
 public:
  DynLib() = default;
  DynLib(const DynLib&) = delete;
  DynLib& operator=(const DynLib&) = delete;
  DynLib(DynLib&& other) noexcept;
  DynLib& operator=(DynLib&& other) noexcept;
  ~DynLib() { close(); }

  // Loads the library at `path` (a path, never a search by bare name).
  bool open(const std::string& path);
  void close();
  bool is_open() const { return handle_ != nullptr; }
  void* symbol(const char* name) const;
  template <typename Fn>
  Fn function(const char* name) const { return reinterpret_cast<Fn>(symbol(name)); }
  // The loader's text for the last failure.
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// Full path of the loaded file (library or program) that contains `address`.
std::string module_path_of(const void* address);

}  // namespace plat
