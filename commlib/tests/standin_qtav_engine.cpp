// Qtavlink's definition on the framework's stand-in engine: the export tests
// check the framework's exports in the Qtav flavour without a balance.
#include "commlib/engine.h"
#include "commlib/testengine/test_engine.h"

namespace commlib {

const LibraryDefinition& library_definition() {
  static const LibraryDefinition definition{"Qtavlink", Flavour::Qtav, "qTAV communication lib",
                                            &test_engine::kTable};
  return definition;
}

}  // namespace commlib
