// Bitmaps between BMP files and the simulated balance's display and file
// store, and Unicode texts through the Fendrel stand-in.
#include <gtest/gtest.h>

#include <functional>

#include "commlib/qtav/bitmap.h"
#include "commlib/qtav/tests/info_fixture.h"
#include "platform/files.h"

namespace qtav {
namespace {

using test::InfoTest;
using Bytes = std::vector<std::uint8_t>;
using Numbers = std::vector<std::uint32_t>;

// Appends the low `size` bytes of v, least significant first, as BMP header fields are stored.
void put_le(Bytes& out, std::uint32_t v, int size) {
  for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A BMP file whose picture row r (top-down) holds the bytes row(r).
Bytes make_bmp(int width, int height, int bits, const std::function<std::uint8_t(int)>& row) {
  // Rows are rounded up to whole bytes, then padded to a multiple of four: width 240 at 1 bit
  // gives 30 bytes padded to 32.
  const int row_bytes = (width * bits + 7) / 8, padded = (row_bytes + 3) / 4 * 4;
  Bytes b{'B', 'M'};
  // The file size is the 62 header bytes (14 file header, 40 info header, two 4-byte palette
  // entries) plus the padded rows.
  put_le(b, static_cast<std::uint32_t>(62 + padded * height), 4);
  put_le(b, 0, 4);
  put_le(b, 62, 4);
  put_le(b, 40, 4);
  put_le(b, static_cast<std::uint32_t>(width), 4);
  put_le(b, static_cast<std::uint32_t>(height), 4);
  put_le(b, 1, 2);
  put_le(b, static_cast<std::uint32_t>(bits), 2);
  // Compression, image size, both resolutions and the two colour counts, all zero; then palette
  // entry 0 black and entry 1 white.
  for (int i = 0; i < 6; ++i) put_le(b, 0, 4);
  put_le(b, 0, 4);
  put_le(b, 0x00FFFFFF, 4);
  // A positive height means bottom-up rows, so picture row r = height - 1 is written first.
  for (int r = height - 1; r >= 0; --r) {
    for (int i = 0; i < row_bytes; ++i) b.push_back(row(r));
    for (int i = row_bytes; i < padded; ++i) b.push_back(0);
  }
  return b;
}

std::string as_string(const Bytes& b) { return {b.begin(), b.end()}; }

class BitmapTest : public InfoTest {
 protected:
  void SetUp() override {
    InfoTest::SetUp();
    folder = plat::make_private_temp_dir("bitmap-test-");
    ctx.working_dir = folder;
  }
  void TearDown() override {
    InfoTest::TearDown();
    plat::remove_tree(folder);
  }
  void write(const std::string& name, const Bytes& bytes) {
    ASSERT_TRUE(plat::write_file_atomic(plat::join_path(folder, name), as_string(bytes)));
  }
  std::string read(const std::string& name) { return plat::read_file(plat::join_path(folder, name)).value_or(""); }

  std::string folder;
};

// Each case changes one byte of a good 240 x 20 file: offset 0 is the signature, 10 the pixel
// offset, 18 the width, 22 the height, 28 the bit count; b[19] = 0x20 widens to 0x20F0 = 8432
// pixels and b[25] = 0xFF makes the height negative.
TEST(BmpLayout, HeaderChecks) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    int result;
  } cases[] = {
      {"good", [](Bytes&) {}, 0},
      {"not BM", [](Bytes& b) { b[0] = 'X'; }, 1},
      {"4 bits per pixel", [](Bytes& b) { b[28] = 4; }, kBitmapNotMonochrome},
      {"width 0", [](Bytes& b) { b[18] = 0; }, 1},
      {"width beyond one chunk", [](Bytes& b) { b[19] = 0x20; }, 1},
      {"height 0", [](Bytes& b) { b[22] = 0; }, 1},
      {"top-down height", [](Bytes& b) { b[25] = 0xFF; }, 1},
      {"pixel data past the end", [](Bytes& b) { b[11] = 0x10; }, 1},
      {"pixel data inside the header", [](Bytes& b) { b[10] = 20; }, 1},
      {"truncated", [](Bytes& b) { b.resize(b.size() - 1); }, 1},
  };
  for (const Case& c : cases) {
    Bytes bmp = make_bmp(240, 20, 1, [](int) { return 0; });
    c.change(bmp);
    BmpLayout layout;
    EXPECT_EQ(bmp_layout(bmp, bmp.size(), layout), c.result) << c.name;
  }
  Bytes bmp = make_bmp(240, 20, 1, [](int) { return 0; });
  BmpLayout layout;
  ASSERT_EQ(bmp_layout(bmp, bmp.size(), layout), 0);
  // A chunk of 6 rows of 30 bytes carries 180 bytes, as the upload test checks.
  EXPECT_EQ(layout.row_bytes, 30);
  EXPECT_EQ(layout.padded_row, 32);
  EXPECT_EQ(layout.rows_per_chunk, 6);
  bmp = make_bmp(5, 3, 1, [](int) { return 0; });
  ASSERT_EQ(bmp_layout(bmp, bmp.size(), layout), 0);  // narrower than one byte
  EXPECT_EQ(layout.row_bytes, 1);
  // For the 3-row picture a chunk holds all 3 rows.
  EXPECT_EQ(layout.rows_per_chunk, 3);
}

// Pixels within the width are inverted and bits past it keep their source value: at width 3, 0xF0
// gives the inverted top three bits 000 plus the untouched 10000, so 0x10; only ceil(width / 8)
// bytes come back.
TEST(BmpLayout, RowsAreInvertedUpToTheirWidth) {
  const Bytes row{0xF0, 0xFF, 0xAA, 0x00};
  EXPECT_EQ(display_row(row, 12, false), (Bytes{0x0F, 0x0F}));
  EXPECT_EQ(display_row(row, 16, false), (Bytes{0x0F, 0x00}));
  EXPECT_EQ(display_row(row, 12, true), (Bytes{0xF0, 0xFF}));
  EXPECT_EQ(display_row(row, 3, false), (Bytes{0x10}));
}

TEST_F(BitmapTest, UploadToPositionInChunks) {
  write("pic.bmp", make_bmp(240, 20, 1, [](int r) { return static_cast<std::uint8_t>(r); }));
  EXPECT_EQ(dt("DT;BF;5;7;0;pic.bmp"), "DT\r");
  // Each telegram 1818 carries x, y, width, rows and the pixel bytes; the 20 rows go as 6, 6, 6
  // and 2, with y stepping from 7 by 6.
  auto chunks = sent(1818);
  ASSERT_EQ(chunks.size(), 4u);
  const Numbers heads[] = {{5, 7, 240, 6}, {5, 13, 240, 6}, {5, 19, 240, 6}, {5, 25, 240, 2}};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    Numbers got;
    for (std::size_t f = 0; f < 4; ++f) got.push_back(chunks[i].at(f).number());
    EXPECT_EQ(got, heads[i]) << i;
  }
  // Top rows first, each row inverted, without padding.
  const Bytes& first = chunks[0].at(4).value;
  ASSERT_EQ(first.size(), 180u);
  EXPECT_EQ(first[0], 0xFF);    // row 0
  EXPECT_EQ(first[30], 0xFE);   // row 1
  // Row 18 is the first row of the fourth chunk; every byte of row r was r, so it arrives as ~18.
  EXPECT_EQ(chunks[3].at(4).value[0], static_cast<std::uint8_t>(~18));

  sim.clear_log();
  EXPECT_EQ(dt("DT;BF;0;0;1;pic.bmp"), "DT\r");  // no inversion
  // With the flag 1 the bytes go unchanged, so row 1 at offset 30 stays 1.
  EXPECT_EQ(sent(1818).at(0).at(4).value[30], 1);
}

// Each bad file or name is refused with EF;U;DT;1 before anything is sent: 4 bits per pixel, a
// width of 0x10000, a 4-byte file, a missing file, and names with a parent, absolute or subfolder
// path.
TEST_F(BitmapTest, BadFilesFailBeforeAnyTelegram) {
  write("four.bmp", make_bmp(16, 4, 4, [](int) { return 0; }));
  Bytes wide = make_bmp(16, 4, 1, [](int) { return 0; });
  wide[18] = 0;
  wide[19] = 0;
  wide[20] = 1;  // 65536 pixels wide
  write("wide.bmp", wide);
  write("short.bmp", Bytes{'B', 'M', 0, 0});
  write("name with blank.bmp", make_bmp(8, 1, 1, [](int) { return 0; }));
  for (const char* command : {"DT;BF;0;0;0;four.bmp", "DT;BF;0;0;0;wide.bmp", "DT;BF;0;0;0;short.bmp",
                              "DT;BF;0;0;0;missing.bmp", "DT;BF;0;0;0;../pic.bmp", "DT;BF;0;0;0;/etc/passwd",
                              "DT;BS;four.bmp;LOGO", "DT;BS;sub/pic.bmp;LOGO", "DT;BW;LOGO;../out.bmp"})
    EXPECT_EQ(dt(command), "EF;U;DT;1\r") << command;
  EXPECT_TRUE(sim.frames().empty());
  // The display call itself reports the specific kBitmapNotMonochrome result for the 4-bit file.
  EXPECT_EQ(display().bitmap_upload(plat::join_path(folder, "four.bmp"), 0, 0, false),
            kBitmapNotMonochrome);
  EXPECT_EQ(dt("DT;BF;0;0;0;name with blank.bmp"), "DT\r");  // a plain name may hold blanks
}

TEST_F(BitmapTest, StoreRoundTrip) {
  // 40 pixels make 5 bytes a row, padded to 8; every byte of row r holds r * 7.
  write("pic.bmp", make_bmp(40, 30, 1, [](int r) { return static_cast<std::uint8_t>(r * 7); }));
  EXPECT_EQ(dt("DT;BS;pic.bmp;LOGO"), "DT\r");
  const Bytes stored = sim.state().files.at("LOGO");
  ASSERT_EQ(stored.size(), 8u * 30 + 4);  // padded rows and the head
  // The head holds the width 40 and height 30 as two-byte values, low byte first.
  EXPECT_EQ((Bytes(stored.begin(), stored.begin() + 4)), (Bytes{40, 0, 30, 0}));
  EXPECT_EQ(stored[4], 0xFF);                                      // row 0 inverted
  EXPECT_EQ(stored[4 + 5], static_cast<std::uint8_t>(~7));         // row 1
  // Telegram 780 creates the store file; a second store of the same size sends neither 780 nor the
  // resize telegram 785.
  EXPECT_EQ(count(780), 1u);  // created
  sim.clear_log();
  EXPECT_EQ(dt("DT;BS;pic.bmp;LOGO"), "DT\r");
  EXPECT_EQ(count(780) + count(785), 0u);  // already the right size

  EXPECT_EQ(dt("DT;BW;LOGO;back.bmp"), "DT\r");
  const std::string back = read("back.bmp");
  // The written BMP is the 62 header bytes plus 30 rows of 8 bytes.
  ASSERT_EQ(back.size(), 62u + 8 * 30);
  // Picture row r is BMP row 29 - r: its 5 bytes come back, the padding is 0xFF.
  for (int r = 0; r < 30; ++r) {
    const std::size_t at = 62 + static_cast<std::size_t>(29 - r) * 8;
    EXPECT_EQ(static_cast<std::uint8_t>(back[at]), static_cast<std::uint8_t>(r * 7)) << r;
    EXPECT_EQ(static_cast<std::uint8_t>(back[at + 5]), 0xFF) << r;
  }
  // A file the balance does not let us write.
  sim.update([](sim::QtavState& s) { s.locked_files.insert("LOGO"); });
  // A locked file makes the command fail with EF;U;DT;1 and the display call return kStoreRefused.
  EXPECT_EQ(dt("DT;BS;pic.bmp;LOGO"), "EF;U;DT;1\r");
  EXPECT_EQ(display().bitmap_upload(plat::join_path(folder, "pic.bmp"), "LOGO"), kStoreRefused);
  sim.update([](sim::QtavState& s) { s.locked_files.clear(); });
  // A different size resizes the file.
  write("pic.bmp", make_bmp(40, 10, 1, [](int) { return 0; }));
  sim.clear_log();
  EXPECT_EQ(dt("DT;BS;pic.bmp;LOGO"), "DT\r");
  EXPECT_EQ(count(785), 1u);
}

TEST_F(BitmapTest, DownloadWritesThePartsBmp) {
  // A 4-byte head (width 240, height 64) and 64 rows of 30 bytes, row r filled with r.
  Bytes file{240, 0, 64, 0};
  for (int r = 0; r < 64; ++r) file.insert(file.end(), 30, static_cast<std::uint8_t>(r));
  sim.update([&](sim::QtavState& s) { s.files["BIG"] = file; });
  EXPECT_EQ(dt("DT;BW;BIG;big.bmp"), "DT\r");
  const std::string bmp = read("big.bmp");
  // 2110 = 62 header bytes plus 64 rows padded from 30 to 32 bytes.
  ASSERT_EQ(bmp.size(), 2110u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  const Bytes header = bmp_header(240, 64, 32);
  EXPECT_EQ(bmp.substr(0, 62), as_string(header));
  EXPECT_EQ(static_cast<std::uint8_t>(bmp[62]), static_cast<std::uint8_t>(~63));  // bottom row first
  EXPECT_EQ(static_cast<std::uint8_t>(bmp[62 + 30]), 0xFF);
  EXPECT_EQ(static_cast<std::uint8_t>(bmp[62 + 31]), 0xFF);
  // Telegram 782 reads the head once and then the 64 rows in 8 chunks of 8 rows.
  EXPECT_EQ(count(782), 1u + 8u);  // the head, then chunks of 8 rows
}

TEST_F(BitmapTest, FailedDownloadCreatesNoFile) {
  // A file absent from the store passes on the balance's error 1371; a file with width and height
  // 0 gives 1; in both cases no BMP is left behind.
  EXPECT_EQ(dt("DT;BW;NONE;none.bmp"), "EF;U;DT;1371\r");
  EXPECT_FALSE(plat::file_exists(plat::join_path(folder, "none.bmp")));
  sim.update([](sim::QtavState& s) { s.files["EMPTY"] = Bytes{0, 0, 0, 0}; });
  EXPECT_EQ(dt("DT;BW;EMPTY;none.bmp"), "EF;U;DT;1\r");
  EXPECT_FALSE(plat::file_exists(plat::join_path(folder, "none.bmp")));
}

TEST_F(BitmapTest, UnicodeThroughFendrel) {
  // 16 characters of command and then two UTF-16LE code units and a two-byte terminator, 22 bytes
  // in all.
  const std::string text("DT;UT;TW;3;4;16;A\0B\0\0\0", 22);
  EXPECT_EQ(dt(text), "EF;U;DT;1\r");  // not loaded: nothing drawn
  EXPECT_TRUE(sim.frames().empty());

  commlib::BitmapLibrary& fendrel = ctx.fendrel;
  ASSERT_TRUE(fendrel.module.open(std::string(PELDA_STAGE_BIN) + "/Fendrel.dll"));
  fendrel.to_bitmap = fendrel.module.function<commlib::UnicodeToBitmapFn>("_UnicodeToBitmap");
  ASSERT_NE(fendrel.to_bitmap, nullptr);
  fendrel.temp_folder = plat::make_private_temp_dir("fendrel-test-");
  fendrel.bitmap_path = plat::join_path(fendrel.temp_folder, "$srv1.bmp");

  EXPECT_EQ(dt(text), "DT\r");
  auto chunks = sent(1818);
  ASSERT_EQ(chunks.size(), 1u);  // 32 x 16 pixels in one chunk
  EXPECT_EQ((Numbers{chunks[0].at(0).number(), chunks[0].at(1).number(), chunks[0].at(2).number(),
                     chunks[0].at(3).number()}),
            (Numbers{3, 4, 32, 16}));
  EXPECT_EQ(chunks[0].at(4).value.at(0), 0xFF);  // the top edge of the first cell is dark
  EXPECT_FALSE(plat::file_exists(fendrel.bitmap_path));
  // An empty text draws nothing.
  sim.clear_log();
  // Only the terminator after the size: the command succeeds and no 1818 is sent.
  EXPECT_EQ(dt(std::string("DT;UT;TW;3;4;16;\0\0", 18)), "DT\r");
  EXPECT_EQ(count(1818), 0u);
}

TEST(FendrelStandIn, WritesOneBitBmps) {
  plat::DynLib module;
  ASSERT_TRUE(module.open(std::string(PELDA_STAGE_BIN) + "/Fendrel.dll"));
  auto draw = module.function<commlib::UnicodeToBitmapFn>("_UnicodeToBitmap");
  ASSERT_NE(draw, nullptr);
  const std::string folder = plat::make_private_temp_dir("fendrel-");
  const std::string path = plat::join_path(folder, "t.bmp");
  const char text[] = {'x', 0, 0x3A, 0x04, 'z', 0};
  // A null path, a null text or a negative length each return 1; a path in a missing folder
  // returns 2.
  EXPECT_EQ(draw(text, 6, 12, nullptr), 1);
  EXPECT_EQ(draw(nullptr, 6, 12, path.c_str()), 1);
  EXPECT_EQ(draw(text, -2, 12, path.c_str()), 1);
  EXPECT_EQ(draw(text, 6, 12, plat::join_path(folder, "no/such.bmp").c_str()), 2);
  ASSERT_EQ(draw(text, 6, 12, path.c_str()), 0);
  const std::string bmp = plat::read_file(path).value_or("");
  const Bytes bytes(bmp.begin(), bmp.end());
  BmpLayout layout;
  ASSERT_EQ(bmp_layout(bytes, bytes.size(), layout), 0);
  // Six bytes of text are three UTF-16 code units, so three cells of the requested 12 pixels.
  EXPECT_EQ(layout.width, 36);  // three cells of 12 pixels
  EXPECT_EQ(layout.height, 12);
  ASSERT_EQ(draw(text, 6, 1000, path.c_str()), 0);  // sizes are kept within 8..64
  const std::string big = plat::read_file(path).value_or("");
  ASSERT_EQ(bmp_layout(Bytes(big.begin(), big.end()), big.size(), layout), 0);
  EXPECT_EQ(layout.height, 64);
  plat::remove_tree(folder);
}

// The largest display telegrams and a key wait over a serial line at 38400
// baud (a pseudo-terminal).
class SerialBitmapTest : public BitmapTest {
 protected:
  // Opens its own session over a pseudo-terminal at 38400 baud instead of calling
  // BitmapTest::SetUp, then clears the log so that the telegrams of the open are not counted.
  void SetUp() override {
    use_pty();
    ctx.settings.configured_speed = 38400;
    ASSERT_EQ(open(), 1);
    sim.clear_log();
    folder = plat::make_private_temp_dir("bitmap-test-");
    ctx.working_dir = folder;
  }
};

TEST_F(SerialBitmapTest, UploadDownloadAndKeysOverASerialLine) {
  write("pic.bmp", make_bmp(1600, 3, 1, [](int r) { return static_cast<std::uint8_t>(0x11 * r); }));
  EXPECT_EQ(dt("DT;BF;0;0;0;pic.bmp"), "DT\r");
  auto chunks = sent(1818);
  // 1600 pixels are 200 bytes a row, so each row goes in its own telegram.
  ASSERT_EQ(chunks.size(), 3u);  // one row of 200 bytes per telegram
  EXPECT_EQ(chunks[2].at(4).value, Bytes(200, static_cast<std::uint8_t>(~0x22)));
  EXPECT_EQ(dt("DT;BS;pic.bmp;WIDE"), "DT\r");
  EXPECT_EQ(dt("DT;BW;WIDE;wide.bmp"), "DT\r");
  // 200 bytes already fill whole four-byte groups, so the rows need no padding.
  EXPECT_EQ(read("wide.bmp").size(), 62u + 200 * 3);
  sim.press_key(13);
  EXPECT_EQ(dt("DT;KG;2000"), "DT;13\r");
  // Every telegram of the test, the key wait included, went at the configured 38400 baud.
  for (std::uint32_t speed : sim.speeds()) EXPECT_EQ(speed, 38400u);
}

}  // namespace
}  // namespace qtav
