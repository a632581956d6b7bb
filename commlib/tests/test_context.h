#pragma once
// Contexts of either flavour on the stand-in engine, for in-process tests.
#include <string>

#include "commlib/context.h"
#include "commlib/fields.h"
#include "commlib/testengine/test_engine.h"

namespace commlib::testing {

inline const LibraryDefinition& definition(Flavour flavour) {
  static const LibraryDefinition qtav{"Qtavlink", Flavour::Qtav, "qTAV communication lib", &test_engine::kTable};
  static const LibraryDefinition tlq{"Tlqlink", Flavour::Tlq, "TLQ communication lib", &test_engine::kTable};
  return flavour == Flavour::Qtav ? qtav : tlq;
}

inline const char* flavour_name(Flavour flavour) { return flavour == Flavour::Qtav ? "Qtav" : "Tlq"; }

// Makes `text` with its CR the context's current command; `storage` keeps the bytes.
inline void begin_command(Context& ctx, std::string& storage, const std::string& text) {
  storage = text + "\r";
  command_begin(ctx, storage.data(), static_cast<int>(storage.size()));
}

inline std::string reply_text(const Context& ctx) { return ctx.reply.text(); }

}  // namespace commlib::testing
