// The display terminal of the simulated qTAV balance: key queue, font
// metrics, texts, and a small file store for pictures. Drawing telegrams are
// accepted and logged (the transport logs every frame); they draw nothing.
#include <algorithm>
#include <set>

#include "sim/qtav_balance.h"

namespace sim {

using qtav::Field;
using qtav::FieldWriter;

namespace {

// Display telegrams the balance takes without an answer field.
const std::set<int> kDrawing = {786,  791,  1792, 1795, 1796, 1797, 1815, 1816, 1817, 1818, 1819, 1820,
                                1821, 1822, 1823, 1824, 1827, 1828, 1833, 1835, 2050, 2052, 2053, 2054,
                                2055, 2056, 2064, 2066, 2067, 2068};

// Only the newest 256 texts are kept; each further text drops the oldest.
constexpr std::size_t kKeptTexts = 256;

// A numeric argument must be a non-text field of 1 to 4 bytes, read big-endian; anything else
// counts as missing.
std::optional<std::uint32_t> arg(const std::vector<Field>& in, std::size_t i) {
  if (i >= in.size() || in[i].is_text() || in[i].value.empty() || in[i].value.size() > 4) return std::nullopt;
  return in[i].number();
}

// The text field of a file-store telegram (the name), without trailing NULs.
std::optional<std::string> name_arg(const std::vector<Field>& in, std::size_t i) {
  if (i >= in.size() || !in[i].is_text()) return std::nullopt;
  std::string name = in[i].text();
  // Cut at the first NUL, so "A.BMP\0\0" becomes "A.BMP".
  name.erase(std::find(name.begin(), name.end(), '\0'), name.end());
  return name;
}

}  // namespace

QtavBalance::Outcome QtavBalance::display_op(int id, const std::vector<Field>& in, FieldWriter& out,
                                             bool& handled) {
  // Only the file-store default case resets this to false; every earlier return claims the id.
  handled = true;
  const Outcome bad{kErrBadField};
  switch (id) {
    case 1803: case 1804: state_.key_mode = true; return {};
    case 1805: state_.key_mode = false; return {};
    case 1806:
      // Keys go out oldest first, each once; an empty queue answers the no-key error number.
      if (state_.keys.empty()) return {kErrNumber, kErrNoKey};
      out.integer(2, state_.keys.front());
      state_.keys.pop_front();
      return {};
    case 1826: {
      auto font = arg(in, 0);
      if (!font) return bad;
      // The font number is field 0; a font not in the map gets default_font, e.g. font 24 gives
      // 12×24 and font 5 gives 8×16.
      auto it = state_.fonts.find(static_cast<int>(*font));
      const auto& metrics = it == state_.fonts.end() ? state_.default_font : it->second;
      out.integer(2, metrics[0]);
      out.integer(2, metrics[1]);
      ++state_.font_queries;
      return {};
    }
    case 1836:
      // With draw_busy_reads 2, the first two reads answer 1 and the third answers draw_status.
      if (state_.draw_busy_reads > 0) {
        --state_.draw_busy_reads;
        out.integer(1, 1);
        return {};
      }
      out.integer(1, static_cast<std::uint32_t>(state_.draw_status));
      return {};
    case 2051: out.integer(2, 0); return {};
    case 779:  // display information: two two-byte and two four-byte integers
      out.integer(2, 240);
      out.integer(2, 64);
      out.integer(4, 0);
      out.integer(4, 0);
      return {};
    case 2065: {
      auto length = arg(in, 0);
      if (!length) return bad;
      // The smallest of the request, what is buffered and 255: asking 10 of "ABC" returns "ABC"
      // and empties the buffer, while any rest stays for the next read.
      const std::size_t n = std::min<std::size_t>({*length, state_.serial_input.size(), 255});
      out.text(state_.serial_input.substr(0, n));
      state_.serial_input.erase(0, n);
      return {};
    }
    case 1810: {
      // Field 4 sets how many spaces come back.
      auto n = arg(in, 4);
      if (!n) return bad;
      out.text(std::string(*n, ' '));
      return {};
    }
    default: break;
  }
  if (kDrawing.count(id)) {
    // Only 1815 with a text in field 3 is recorded; other drawing ids are just accepted.
    if (id == 1815 && in.size() >= 4 && in[3].is_text()) {
      std::string text = in[3].text();
      text.erase(std::find(text.begin(), text.end(), '\0'), text.end());
      state_.display_texts.push_back(text);
      if (state_.display_texts.size() > kKeptTexts) state_.display_texts.erase(state_.display_texts.begin());
    }
    return {};
  }
  // The file store: 778 ask, 780 create, 785 resize, 784 write, 782 read.
  auto name = name_arg(in, 1);
  // Every file-store telegram takes its name from field 1; ids outside the store fall to the
  // default and come back unhandled.
  switch (id) {
    case 778: {
      if (!name) return bad;
      auto it = state_.files.find(*name);
      if (it == state_.files.end()) return {kErrNumber, kErrNoFile};
      // The reply is the locked flag, name, two-byte zero, size as a four-byte integer, three
      // two-byte zeros and a four-byte zero.
      out.integer(1, state_.locked_files.count(*name) ? 1 : 0);
      out.text(*name);
      out.integer(2, 0);
      out.integer(4, static_cast<std::uint32_t>(it->second.size()));
      for (int i = 0; i < 3; ++i) out.integer(2, 0);
      out.integer(4, 0);
      return {};
    }
    case 780: case 785: {
      // Create takes the size from field 5 and resize from field 4. Either one makes the file if
      // it is missing, keeps existing bytes up to the new size and zero-fills any growth.
      auto size = arg(in, id == 780 ? 5 : 4);
      if (!name || !size || *size > 65536) return bad;
      state_.files[*name].resize(*size);
      return {};
    }
    case 784: {
      auto offset = arg(in, 2);
      // The offset is field 2 and the data is the text-class field 5.
      if (!name || !offset || in.size() < 6 || !in[5].is_text()) return bad;
      auto it = state_.files.find(*name);
      if (it == state_.files.end()) return {kErrNumber, kErrNoFile};
      const Bytes& data = in[5].value;
      // Writes never grow a file: with size 100, 20 bytes at offset 90 answer kErrNotNow.
      if (*offset + data.size() > it->second.size()) return {kErrNotNow};
      std::copy(data.begin(), data.end(), it->second.begin() + *offset);
      return {};
    }
    case 782: {
      auto offset = arg(in, 2);
      auto length = arg(in, 3);
      if (!name || !offset || !length) return bad;
      auto it = state_.files.find(*name);
      if (it == state_.files.end()) return {kErrNumber, kErrNoFile};
      // A read must lie inside the file and be at most 250 bytes.
      if (*offset + *length > it->second.size() || *length > 250) return {kErrNotNow};
      out.block(Bytes(it->second.begin() + *offset, it->second.begin() + *offset + *length));
      return {};
    }
    default: handled = false; return {};
  }
}

}  // namespace sim
