#pragma once
// Monochrome pictures between BMP files and the balance: the display and
// its file store take rows top-down, most significant bit first, a set bit
// for a dark pixel; BMP files hold rows bottom-up, padded to four bytes, a
// set bit for white.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qtav {

inline constexpr std::size_t kBmpHeaderSize = 54;
inline constexpr std::size_t kBmpWrittenHeaderSize = 62;
// Picture bytes per telegram: upwards and downwards.
inline constexpr int kUploadChunkBytes = 200;
inline constexpr int kDownloadChunkBytes = 240;
// A chunk read from a BMP file must be shorter than this.
inline constexpr int kChunkReadLimit = 994;

// The geometry of a 1-bit BMP file that passed every check.
struct BmpLayout {
  std::uint32_t pixel_offset = 0;
  int width = 0;
  int height = 0;
  int row_bytes = 0;       // (width + 7) / 8
  int padded_row = 0;      // row_bytes rounded up to a multiple of 4
  int rows_per_chunk = 0;  // min(height, 200 / row_bytes)
};

// Checks the 54-byte header against the file size: 0 and the layout, 8003
// for a depth other than 1 bit per pixel, 1 for any other fault (no "BM",
// a width of 0 or wider than one chunk, a height of 0 or negative, pixel
// data outside the file).
int bmp_layout(std::span<const std::uint8_t> header, std::uint64_t file_size, BmpLayout& layout);

// One BMP row as the display takes it: the padding dropped and, unless
// `no_invert`, every bit of the used pixels inverted.
std::vector<std::uint8_t> display_row(std::span<const std::uint8_t> bmp_row, int width, bool no_invert);

// The 62-byte header of a 1-bit BMP file of the given size (black and
// white colour table).
std::vector<std::uint8_t> bmp_header(int width, int height, int padded_row);

}  // namespace qtav
