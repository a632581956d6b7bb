// Tlqlink's definition: INI section, flavour and engine. The engine is the
// framework's stand-in until the TLQ engine replaces it here.
#include "commlib/engine.h"
#include "commlib/testengine/test_engine.h"

namespace commlib {

const LibraryDefinition& library_definition() {
  static const LibraryDefinition definition{"Tlqlink", Flavour::Tlq, "TLQ communication lib",
                                            &test_engine::kTable};
  return definition;
}

}  // namespace commlib
