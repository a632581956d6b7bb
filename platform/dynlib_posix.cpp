/*
 * Owns at most one dlopen handle, moved but never copied, and keeps the loader's last error text;
 * module_path_of asks dladdr which loaded file holds an address.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <utility>

namespace plat {

DynLib::DynLib(DynLib&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

DynLib& DynLib::operator=(DynLib&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool DynLib::open(const std::string& path) {
  close();
  // A bare name would make dlopen search the library paths, so only names containing a slash are
  // loaded.
  if (path.find('/') == std::string::npos) {
    error_ = "not a path: " + path;
    return false;
  }
  // RTLD_NOW resolves every symbol at load, so a missing one fails here, not at first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : "dlopen failed";
    return false;
  }
  error_.clear();
  return true;
}

void DynLib::close() {
  if (handle_) dlclose(handle_);
  handle_ = nullptr;
}

void* DynLib::symbol(const char* name) const {
  if (!handle_) return nullptr;
  return dlsym(handle_, name);
}

std::string module_path_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

}  // namespace plat
