/*
 * Resolves a file name in the context's working folder; an empty folder leaves the name unchanged.
 */
#include "commlib/context.h"

#include "platform/files.h"

namespace commlib {

std::string working_path(const Context& ctx, const std::string& name) {
  return ctx.working_dir.empty() ? name : plat::join_path(ctx.working_dir, name);
}

}  // namespace commlib
