// A scale library on the stand-in engine, in Qtavlink's flavour or (with
// STAND_IN_TLQ) Tlqlink's: the exports' behaviour through dlopen, whatever
// engines the delivered libraries carry.
#include "commlib/engine.h"
#include "commlib/testengine/test_engine.h"

namespace commlib {

const LibraryDefinition& library_definition() {
#ifdef STAND_IN_TLQ
  static const LibraryDefinition definition{"Tlqlink", Flavour::Tlq, "TLQ communication lib", &test_engine::kTable};
#else
  static const LibraryDefinition definition{"Qtavlink", Flavour::Qtav, "qTAV communication lib",
                                            &test_engine::kTable};
#endif
  return definition;
}

}  // namespace commlib
