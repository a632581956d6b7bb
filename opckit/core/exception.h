#pragma once
// The kit's exception. Allocation failures of kit objects become
// SOCmnException with the text "Out of memory".
#include <exception>
#include <string>

inline constexpr unsigned SOCMNEXCEPTION_ID_OUTOFMEMORY = 1;

class SOCmnException : public std::exception {
 public:
  SOCmnException(unsigned id, std::string description) : id_(id), description_(std::move(description)) {}
  unsigned getId() const { return id_; }
  const std::string& getDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  unsigned id_;
  std::string description_;
};

// Throws SOCmnException(SOCMNEXCEPTION_ID_OUTOFMEMORY, "Out of memory").
[[noreturn]] void SOCmnThrowOutOfMemory();
