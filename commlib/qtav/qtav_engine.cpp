// Qtavlink's definition: INI section, flavour and the qTAV engine.
#include "commlib/engine.h"
#include "commlib/qtav/engine_entries.h"

namespace commlib {

const LibraryDefinition& library_definition() {
  static const LibraryDefinition definition{"Qtavlink", Flavour::Qtav, "qTAV communication lib", &qtav::kEngineTable};
  return definition;
}

}  // namespace commlib
