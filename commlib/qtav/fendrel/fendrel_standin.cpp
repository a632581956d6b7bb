// A stand-in for the balance maker's Fendrel.dll, for tests and the demo.
// `_UnicodeToBitmap` draws a UTF-16 text (little-endian code units, `length`
// bytes) into a 1-bit BMP file: one square cell of `size` pixels per code
// unit, a frame around each cell and the code unit's bits as a pattern inside
// it, dark on white. Returns 0 when the file was written, 1 for bad
// arguments, 2 when the file could not be written.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <vector>

namespace {

constexpr int kMinCell = 8;
constexpr int kMaxCell = 64;
constexpr int kMaxChars = 128;

void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A dark pixel of the glyph of `code` at (x, y) in a cell of `cell` pixels.
bool dark(std::uint16_t code, int x, int y, int cell) {
  if (x == 0 || y == 0 || x == cell - 1 || y == cell - 1) return true;
  const int step = std::max(1, (cell - 2) / 4);
  const int bx = (x - 1) / step, by = (y - 1) / step;
  if (bx > 3 || by > 3) return false;
  return (code >> (by * 4 + bx)) & 1;
}

std::vector<std::uint8_t> render(const std::uint8_t* text, int chars, int cell) {
  const int width = std::max(chars, 1) * cell, height = cell;
  const int padded = ((width + 7) / 8 + 3) / 4 * 4;
  const auto image = static_cast<std::uint32_t>(padded * height);
  std::vector<std::uint8_t> bmp{'B', 'M'};
  for (std::uint32_t v : {image + 62, 0u, 62u, 40u, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)})
    put_le(bmp, v, 4);
  put_le(bmp, 1, 2);
  put_le(bmp, 1, 2);
  for (std::uint32_t v : {0u, image, 3790u, 3780u, 0u, 0u}) put_le(bmp, v, 4);
  for (std::uint8_t b : {0, 0, 0, 0, 255, 255, 255, 0}) bmp.push_back(b);
  for (int row = height - 1; row >= 0; --row) {
    std::vector<std::uint8_t> line(static_cast<std::size_t>(padded), 0xFF);
    for (int x = 0; x < chars * cell; ++x) {
      const int c = x / cell;
      const auto code = static_cast<std::uint16_t>(text[2 * c] | text[2 * c + 1] << 8);
      if (dark(code, x % cell, row, cell)) line[static_cast<std::size_t>(x / 8)] &= static_cast<std::uint8_t>(~(0x80 >> (x % 8)));
    }
    bmp.insert(bmp.end(), line.begin(), line.end());
  }
  return bmp;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int _UnicodeToBitmap(const void* text, int length, int size,
                                                                       const char* path) {
  if (!path || length < 0 || (length > 0 && !text) || length / 2 > kMaxChars) return 1;
  const int cell = std::clamp(size, kMinCell, kMaxCell);
  std::vector<std::uint8_t> bmp = render(static_cast<const std::uint8_t*>(text), length / 2, cell);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bmp.data()), static_cast<std::streamsize>(bmp.size()));
  return out.good() ? 0 : 2;
}
