#include "commlib/fendrel.h"

#include "commlib/context.h"
#include "platform/files.h"

namespace commlib {

namespace {

void release(BitmapLibrary& b) {
  b.to_bitmap = nullptr;
  b.module.close();
  b.bitmap_path.clear();
  if (!b.temp_folder.empty()) plat::remove_tree(b.temp_folder);
  b.temp_folder.clear();
}

std::string own_folder() {
  return plat::dir_of(plat::module_path_of(reinterpret_cast<const void*>(&load_bitmap_library)));
}

// "Fendrel.dll" beside the library, else beside the running program, where
// a library loaded from a copy (the server's "Comm_Dll") finds it as the
// system's search for a library would; empty when neither folder has it.
std::string fendrel_path() {
  for (const std::string& folder : {own_folder(), plat::program_dir()}) {
    std::string path = plat::join_path(folder, "Fendrel.dll");
    if (plat::file_exists(path)) return path;
  }
  return "";
}

}  // namespace

BitmapLibrary::~BitmapLibrary() { release(*this); }

void load_bitmap_library(Context& ctx, int handle) {
  BitmapLibrary& b = ctx.fendrel;
  release(b);
  const std::string path = fendrel_path();
  if (path.empty() || !b.module.open(path)) return;
  b.to_bitmap = b.module.function<UnicodeToBitmapFn>("_UnicodeToBitmap");
  if (b.to_bitmap) b.temp_folder = plat::make_private_temp_dir("pelda-bitmap-");
  if (!b.to_bitmap || b.temp_folder.empty()) {
    release(b);
    return;
  }
  b.bitmap_path = plat::join_path(b.temp_folder, "$srv" + std::to_string(handle) + ".bmp");
}

void unload_bitmap_library(Context& ctx) { release(ctx.fendrel); }

}  // namespace commlib
