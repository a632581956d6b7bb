#pragma once
// Fendrel: the balance maker's optional library that draws a Unicode text
// into a 1-bit BMP file. It is not part of the delivery; when it is missing,
// Unicode display texts are simply not available.
#include <string>

#include "platform/dynlib.h"

namespace commlib {

struct Context;

// Fendrel's export `_UnicodeToBitmap`: the UTF-16 text, its length, the size
// and the path of the BMP file to write. 0 means the file was written.
using UnicodeToBitmapFn = int (*)(const void* text, int length, int size, const char* path);

struct BitmapLibrary {
  BitmapLibrary() = default;
  BitmapLibrary(const BitmapLibrary&) = delete;
  BitmapLibrary& operator=(const BitmapLibrary&) = delete;
  ~BitmapLibrary();

  bool loaded() const { return to_bitmap != nullptr; }

  plat::DynLib module;
  UnicodeToBitmapFn to_bitmap = nullptr;
  std::string temp_folder;   // private folder (0700) of this instance
  std::string bitmap_path;   // the session's bitmap file inside it
};

// Loads "Fendrel.dll" by full path from the folder of the library itself,
// else from the running program's folder (never through a search path), and
// binds `_UnicodeToBitmap`; on success the bitmap path is
// "$srv<handle>.bmp" in a private temporary folder of this instance. Missing
// library or export: nothing is loaded.
void load_bitmap_library(Context& ctx, int handle);
void unload_bitmap_library(Context& ctx);

}  // namespace commlib
