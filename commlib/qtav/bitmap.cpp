/*
 * Moves one-bit BMP pictures between files and the display terminal. bmp_layout checks a BMP
 * header and works out the row and chunk sizes. read_chunks uses that layout to read the bottom-up
 * file top rows first, and display_row converts each row. The two bitmap_upload overloads send
 * those rows to the screen or to a named store. bitmap_download reads a store back and writes it
 * as a BMP with bmp_header. unicode_text renders text to a temporary BMP through the context's
 * library, uploads it, then deletes the file.
 */
#include "commlib/qtav/bitmap.h"

#include <algorithm>
#include <fstream>

#include "commlib/qtav/display.h"
#include "platform/files.h"

namespace qtav {

namespace {

inline constexpr int kIdStoreRead = 782;
inline constexpr int kIdStoreAsk = 778;
inline constexpr int kIdStoreCreate = 780;
inline constexpr int kIdStoreWrite = 784;
inline constexpr int kIdStoreResize = 785;
inline constexpr int kIdPicture = 1818;
inline constexpr int kStoreNoFile = 1371;
inline constexpr int kStoreArea = 2;
inline constexpr std::size_t kStoreHead = 4;

// Assembles `size` little-endian bytes starting at `at`, from the highest byte down; bytes 0x34
// 0x12 with size 2 give 0x1234. The caller must make sure at+size fits in `b`.
std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int size) {
  std::uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// Appends the low `size` bytes of `v`, least significant first, so put_le(out, 0x1234, 2) appends
// 0x34 then 0x12.
void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::string as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A BMP file opened for chunked reads.
class BmpReader {
 public:
  // The file size comes from seeking to the end; a negative tellg result is clamped to 0, so a
  // failed seek leaves size 0.
  explicit BmpReader(const std::string& path) : in_(path, std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<std::uint64_t>(std::max<std::streamoff>(in_.tellg(), 0));
    }
  }
  bool open() const { return static_cast<bool>(in_); }
  std::uint64_t size() const { return size_; }
  // Fills `out` with `length` zeros before reading, so a short read leaves zeros in the tail. It
  // returns true only when all of `length` bytes arrived.
  bool read(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& out) {
    out.assign(length, 0);
    // Clears eof/fail left by an earlier short read; without this, later seeks and reads on the
    // same stream would fail.
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
    return static_cast<std::size_t>(in_.gcount()) == length;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

}  // namespace

int bmp_layout(std::span<const std::uint8_t> header, std::uint64_t file_size, BmpLayout& layout) {
  // Reading the fixed offsets below needs at least kBmpHeaderSize bytes and the BMP signature.
  if (header.size() < kBmpHeaderSize || header[0] != 'B' || header[1] != 'M') return 1;
  // Offset 28 is the BMP bits-per-pixel field; only one-bit pictures are accepted.
  if (le(header, 28, 2) != 1) return kBitmapNotMonochrome;
  const std::uint32_t width = le(header, 18, 4);
  const std::uint32_t height = le(header, 22, 4);
  BmpLayout l;
  l.pixel_offset = le(header, 10, 4);
  // Width is capped so that one row, (width+7)/8 bytes, fits in a single upload chunk. That keeps
  // rows_per_chunk at 1 or more.
  if (width == 0 || width > 8u * kUploadChunkBytes || height == 0 || height > 0xFFFF) return 1;
  l.width = static_cast<int>(width);
  l.height = static_cast<int>(height);
  // For example, width 100 gives row_bytes 13, and BMP rows are padded to a multiple of 4, giving
  // padded_row 16.
  l.row_bytes = (l.width + 7) / 8;
  l.padded_row = (l.row_bytes + 3) / 4 * 4;
  l.rows_per_chunk = std::min(l.height, kUploadChunkBytes / l.row_bytes);
  // Computed in 64 bits so that a large offset plus rows times padding cannot wrap before it is
  // compared with the file size.
  const std::uint64_t data_end = std::uint64_t{l.pixel_offset} + std::uint64_t(l.padded_row) * std::uint64_t(l.height);
  if (l.pixel_offset < kBmpHeaderSize || data_end > file_size) return 1;
  if (l.rows_per_chunk * l.padded_row >= kChunkReadLimit) return 1;
  layout = l;
  return 0;
}

// Keeps only the row's meaningful bytes and drops the BMP padding. Unless no_invert is set, every
// bit that carries a pixel is inverted.
std::vector<std::uint8_t> display_row(std::span<const std::uint8_t> bmp_row, int width, bool no_invert) {
  const std::size_t row_bytes = static_cast<std::size_t>((width + 7) / 8);
  std::vector<std::uint8_t> row(bmp_row.begin(), bmp_row.begin() + static_cast<std::ptrdiff_t>(row_bytes));
  if (no_invert || row.empty()) return row;
  for (std::size_t i = 0; i + 1 < row.size(); ++i) row[i] = static_cast<std::uint8_t>(~row[i]);
  // The last byte is only partly inverted. Width 10 gives unused 6, 0xFF<<6 truncates to 0xC0, so
  // only its top two pixel bits flip and the six unused low bits stay as they were.
  const int unused = (8 - width % 8) % 8;
  row.back() ^= static_cast<std::uint8_t>(0xFF << unused);
  return row;
}

// Writes the standard BMP file and info headers: total size, reserved, pixel offset, info size 40,
// width, height, one plane, one bit per pixel and no compression. The two-entry color table is
// appended at the end.
std::vector<std::uint8_t> bmp_header(int width, int height, int padded_row) {
  const auto image = static_cast<std::uint32_t>(height * padded_row);
  std::vector<std::uint8_t> h{'B', 'M'};
  put_le(h, image + kBmpWrittenHeaderSize, 4);
  put_le(h, 0, 4);
  put_le(h, kBmpWrittenHeaderSize, 4);
  put_le(h, 40, 4);
  put_le(h, static_cast<std::uint32_t>(width), 4);
  put_le(h, static_cast<std::uint32_t>(height), 4);
  put_le(h, 1, 2);
  put_le(h, 1, 2);
  put_le(h, 0, 4);
  put_le(h, image, 4);
  put_le(h, 3790, 4);
  put_le(h, 3780, 4);
  put_le(h, 0, 4);
  put_le(h, 0, 4);
  for (std::uint8_t b : {0, 0, 0, 0, 255, 255, 255, 0}) h.push_back(b);
  return h;
}

// ---- the transfers of the display terminal ----

namespace {

// Reads the picture chunk by chunk, top rows first, and hands each chunk's
// display rows (top-down) to `sink` with the picture row it starts at.
template <typename Sink>
int read_chunks(BmpReader& file, const BmpLayout& l, bool no_invert, Sink&& sink) {
  std::vector<std::uint8_t> chunk;
  for (int top = 0; top < l.height;) {
    const int n = std::min(l.rows_per_chunk, l.height - top);
    // BMP stores rows bottom-up, so display rows top..top+n-1 occupy the file rows starting at
    // height-top-n. With height 10, top 0 and n 4, that is file rows 6 to 9.
    const std::uint64_t offset = l.pixel_offset + std::uint64_t(l.height - top - n) * std::uint64_t(l.padded_row);
    if (!file.read(offset, static_cast<std::size_t>(n * l.padded_row), chunk)) return 1;
    std::vector<std::uint8_t> rows;
    // Walking the chunk from its last row back to its first reverses it into top-down display
    // order.
    for (int i = n - 1; i >= 0; --i) {
      std::span<const std::uint8_t> bmp_row(chunk.data() + i * l.padded_row, static_cast<std::size_t>(l.padded_row));
      std::vector<std::uint8_t> row = display_row(bmp_row, l.width, no_invert);
      rows.insert(rows.end(), row.begin(), row.end());
    }
    // A sink error ends the transfer at once; chunks already sent stay sent.
    int r = sink(top, n, rows);
    if (r != kOk) return r;
    top += n;
  }
  return kOk;
}

int open_bmp(BmpReader& file, BmpLayout& layout) {
  if (!file.open()) return 1;
  std::vector<std::uint8_t> header;
  if (!file.read(0, kBmpHeaderSize, header)) return 1;
  return bmp_layout(header, file.size(), layout);
}

}  // namespace

int DisplayTerminal::bitmap_upload(const std::string& path, int x, int y, bool no_invert) {
  BmpReader file(path);
  BmpLayout l;
  int r = open_bmp(file, l);
  if (r != kOk) return r;
  return read_chunks(file, l, no_invert, [&](int top, int n, const std::vector<std::uint8_t>& rows) {
    // Each chunk is drawn at y+top, so consecutive chunks stack directly below each other.
    return send({id_field(kIdPicture), u16_field(x), u16_field(y + top), u16_field(l.width), u16_field(n),
                 long_text(as_text(rows))});
  });
}

int DisplayTerminal::bitmap_upload(const std::string& path, const std::string& store_name) {
  BmpReader file(path);
  BmpLayout l;
  int r = open_bmp(file, l);
  if (r != kOk) return r;
  // The store is sized for the 4-byte width/height head plus padded rows.
  const auto size = static_cast<std::uint32_t>(l.padded_row * l.height + static_cast<int>(kStoreHead));

  std::uint8_t flag = 0;
  std::array<std::uint8_t, 255> name_back{};
  std::size_t name_length = 0;
  std::uint16_t i1 = 0, i2 = 0, i3 = 0, i4 = 0;
  std::uint32_t current = 0, i5 = 0;
  r = send({id_field(kIdStoreAsk), u8_field(kStoreArea), text_field(store_name), u16_field(0)},
           {out_u8(flag), out_text_any(name_back, &name_length), out_u16(i1), out_u32(current), out_u16(i2),
            out_u16(i3), out_u16(i4), out_u32(i5)});
  // A successful query with a non-zero flag refuses the store outright, before any create or
  // resize.
  if (r == kOk && flag != 0) return kStoreRefused;
  // kStoreNoFile from the query means the store does not exist yet, so it is created. An existing
  // store of a different size is resized instead.
  if (r == kStoreNoFile)
    r = send({id_field(kIdStoreCreate), u8_field(kStoreArea), text_field(store_name), u8_field(0), u16_field(0),
              u16_field(0), int_field(4, size)});
  else if (r == kOk && current != size)
    r = send({id_field(kIdStoreResize), u8_field(kStoreArea), text_field(store_name), u8_field(0), u16_field(0),
              int_field(4, size)});
  if (r != kOk) return r;

  auto write = [&](std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    const int n = static_cast<int>(bytes.size());
    return send({id_field(kIdStoreWrite), u8_field(kStoreArea), text_field(store_name), int_field(4, offset),
                 u16_field(n), u8_field(n), long_text(as_text(bytes))});
  };
  std::vector<std::uint8_t> head;
  // The head holds width and height as little-endian 16-bit values; bitmap_download reads them
  // back from offset 0.
  put_le(head, static_cast<std::uint32_t>(l.width), 2);
  put_le(head, static_cast<std::uint32_t>(l.height), 2);
  if ((r = write(0, head)) != kOk) return r;
  return read_chunks(file, l, false, [&](int top, int, const std::vector<std::uint8_t>& rows) {
    // Rows are stored unpadded and inverted, with no_invert false, so chunk `top` lands at 4 +
    // top*row_bytes.
    return write(static_cast<std::uint32_t>(kStoreHead + static_cast<std::size_t>(top * l.row_bytes)), rows);
  });
}

int DisplayTerminal::bitmap_download(const std::string& store_name, const std::string& path) {
  auto read = [&](std::uint32_t offset, int length, std::vector<std::uint8_t>& out) {
    out.assign(static_cast<std::size_t>(length), 0);
    return send({id_field(kIdStoreRead), u8_field(kStoreArea), text_field(store_name), int_field(4, offset),
                 u16_field(length), u8_field(length)},
                {out_block(out)});
  };
  std::vector<std::uint8_t> head;
  int r = read(0, static_cast<int>(kStoreHead), head);
  if (r != kOk) return r;
  // Decodes the little-endian width and height that bitmap_upload wrote into the head.
  const int width = head[0] | head[1] << 8, height = head[2] | head[3] << 8;
  const int row_bytes = (width + 7) / 8;
  // A row larger than one download chunk would make rows_per_chunk 0, and the loop would never
  // advance.
  if (width == 0 || height == 0 || row_bytes > kDownloadChunkBytes) return 1;
  const int padded = (row_bytes + 3) / 4 * 4;
  const int rows_per_chunk = kDownloadChunkBytes / row_bytes;

  std::vector<std::uint8_t> bmp = bmp_header(width, height, padded);
  std::vector<std::uint8_t> chunk;
  // The loop walks from the bottom chunk upward, because BMP files store the bottom row first.
  for (int bottom = height; bottom > 0;) {
    const int n = std::min(rows_per_chunk, bottom);
    const int first = bottom - n;
    r = read(static_cast<std::uint32_t>(first * row_bytes + static_cast<int>(kStoreHead)), n * row_bytes, chunk);
    if (r != kOk) return r;
    for (int i = n - 1; i >= 0; --i) {
      // Inverting again undoes the inversion applied on upload. The padding bytes are filled with
      // 0xFF.
      for (int j = 0; j < row_bytes; ++j) bmp.push_back(static_cast<std::uint8_t>(~chunk[static_cast<std::size_t>(i * row_bytes + j)]));
      bmp.insert(bmp.end(), static_cast<std::size_t>(padded - row_bytes), 0xFF);
    }
    bottom = first;
  }
  // The whole BMP is built in memory and written in one atomic file write; any earlier failure
  // leaves `path` unwritten.
  return plat::write_file_atomic(path, as_text(bmp)) ? kOk : 1;
}

int DisplayTerminal::unicode_text(commlib::Context& ctx, int x, int y, int size, const char* text, int length) {
  const commlib::BitmapLibrary& fendrel = ctx.fendrel;
  if (!fendrel.loaded() || fendrel.bitmap_path.empty()) return 1;
  const std::string& path = fendrel.bitmap_path;
  // Renders the text into the library's bitmap file. Empty text is rendered but not uploaded.
  int r = fendrel.to_bitmap(text, length, size, path.c_str()) == 0 ? kOk : 1;
  if (r == kOk && length != 0) r = bitmap_upload(path, x, y, false) == kOk ? kOk : 1;
  // The temporary bitmap is removed whether or not rendering or upload succeeded.
  plat::remove_file(path);
  return r;
}

}  // namespace qtav
