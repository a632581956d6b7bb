// A library whose engine throws from every entry: its exports must still
// return an error code.
#include <new>
#include <stdexcept>

#include "commlib/context.h"

namespace commlib {
namespace {

void speed(Context&, int) {}
int open(Context&, const char*) { throw std::runtime_error("open"); }
int close(Context&) { throw std::bad_alloc(); }
int command(Context&, char*, int) { throw 42; }
int read_reply(Context&, char*, int) { throw std::logic_error("read"); }

const EngineTable kThrowing{speed, open, close, command, read_reply};

}  // namespace

const LibraryDefinition& library_definition() {
  static const LibraryDefinition definition{"Throwing", Flavour::Qtav, "qTAV communication lib", &kThrowing};
  return definition;
}

}  // namespace commlib
