// COM's task memory, class ids and texts; initialisation and the calls that
// reach a server are in com_client_posix.cpp.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/com.h"
#include "platform/opc_da.h"
#include "platform/registry.h"
#include "platform/utf8.h"

namespace plat {

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IMalloc = {0x00000002, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

const IID IID_IOPCServer = {0x39C13A4D, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
const IID IID_IOPCBrowseServerAddressSpace = {0x39C13A4F, 0x011E, 0x11D0,
                                              {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
const IID IID_IOPCItemProperties = {0x39C13A72, 0x011E, 0x11D0, {0x96, 0x75, 0x00, 0x20, 0xAF, 0xD8, 0xAD, 0xB3}};
const IID IID_IOPCShutdown = {0xF31DFDE1, 0x07B6, 0x11D2, {0xB2, 0xD8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};

const CATID CATID_OPCDAServer10 = {0x63D5F430, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
const CATID CATID_OPCDAServer20 = {0x63D5F432, 0xCFE4, 0x11D1, {0xB2, 0xC8, 0x00, 0x60, 0x08, 0x3B, 0xA1, 0xFB}};
const CATID CATID_OPCDAServer30 = {0xCC603642, 0x66D7, 0x48F1, {0xB6, 0x9A, 0xB6, 0x25, 0xE7, 0x36, 0x52, 0xD7}};

// Compared field by field, so the result does not depend on the struct's layout.
bool operator==(REFGUID a, REFGUID b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

namespace {

// ---- task memory: each block carries its size in front ----

std::atomic<std::size_t> task_blocks{0};

// Aligning the header to max_align_t makes its size a multiple of that alignment, so the block
// after it is as aligned as malloc's own result.
struct alignas(std::max_align_t) BlockHead {
  SIZE_T size;
};

// Valid only for pointers returned by CoTaskMemAlloc or CoTaskMemRealloc.
BlockHead* head_of(void* block) { return static_cast<BlockHead*>(block) - 1; }

class TaskAllocator final : public IMalloc {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = iid == IID_IUnknown || iid == IID_IMalloc ? this : nullptr;
    return *object ? S_OK : E_NOINTERFACE;
  }
  // The allocator lives as long as the process.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  void* Alloc(SIZE_T size) override { return CoTaskMemAlloc(size); }
  void* Realloc(void* block, SIZE_T size) override { return CoTaskMemRealloc(block, size); }
  void Free(void* block) override { CoTaskMemFree(block); }
  // The size last requested for the block; null gives SIZE_T's largest value.
  SIZE_T GetSize(void* block) override { return block ? head_of(block)->size : static_cast<SIZE_T>(-1); }
  int DidAlloc(void*) override { return -1; }
  void HeapMinimize() override {}
};

TaskAllocator task_allocator;

// ---- texts ----

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at `pos` of `text`.
bool hex_field(std::string_view text, std::size_t pos, int digits, std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = hex_value(text[pos + static_cast<std::size_t>(i)]);
    if (v < 0) return false;
    value = (value << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

// Decodes one UTF-8 sequence at `pos` (advanced past it); U+FFFD for a bad one.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // Requires pos < text.size().
  const auto lead = static_cast<unsigned char>(text[pos++]);
  if (lead < 0x80) return lead;
  int extra = 0;
  // Leads C0 and C1 can only encode overlong ASCII and leads above F4 exceed U+10FFFF, so they are
  // rejected outright.
  if (lead >= 0xC2 && lead <= 0xDF) extra = 1;
  else if (lead >= 0xE0 && lead <= 0xEF) extra = 2;
  else if (lead >= 0xF0 && lead <= 0xF4) extra = 3;
  else return 0xFFFD;
  // 0x3F >> extra keeps the lead's payload bits: 5 for a two-byte sequence, 4 for three, 3 for
  // four.
  char32_t c = lead & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) {
    // The offending byte is not consumed, so it is decoded afresh as the start of the next
    // sequence.
    if (pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) return 0xFFFD;
    c = (c << 6) | (static_cast<unsigned char>(text[pos++]) & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogates; E0 80 80, for example, decodes to
  // 0, below 0x800, and gives U+FFFD.
  const char32_t least[] = {0, 0x80, 0x800, 0x10000};
  if (c < least[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
  return c;
}

}  // namespace

// ---- task memory ----

HRESULT CoGetMalloc(DWORD context, IMalloc** malloc) {
  if (!malloc) return E_POINTER;
  *malloc = nullptr;
  if (context != MEMCTX_TASK) return E_INVALIDARG;
  *malloc = &task_allocator;
  return S_OK;
}

void* CoTaskMemAlloc(SIZE_T size) {
  // The header sits in front of the block and the caller gets the address just past it; size 0
  // still yields a distinct, counted block.
  auto* head = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + size));
  if (!head) return nullptr;
  head->size = size;
  // Counted only on success, so a failed allocation leaves task_memory_blocks unchanged.
  ++task_blocks;
  return head + 1;
}

void* CoTaskMemRealloc(void* block, SIZE_T size) {
  // A null block is a fresh allocation and is counted; otherwise the count stays the same.
  if (!block) return CoTaskMemAlloc(size);
  auto* head = static_cast<BlockHead*>(std::realloc(head_of(block), sizeof(BlockHead) + size));
  // On failure the old block stays valid and counted.
  if (!head) return nullptr;
  head->size = size;
  return head + 1;
}

void CoTaskMemFree(void* block) {
  if (!block) return;
  std::free(head_of(block));
  --task_blocks;
}

std::size_t task_memory_blocks() { return task_blocks; }

// ---- class ids and texts ----

std::string guid_to_string(REFGUID g) {
  // 38 characters plus the terminating null.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool guid_from_string(std::string_view text, GUID& guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  // The dash positions of the 38-character form; the hex fields lie between them.
  for (std::size_t dash : {9, 14, 19, 24}) {
    if (text[dash] != '-') return false;
  }
  GUID g{};
  std::uint32_t v = 0;
  // *guid is written only once every field has been read, so a failed parse leaves it unchanged.
  if (!hex_field(text, 1, 8, g.Data1) || !hex_field(text, 10, 4, v)) return false;
  g.Data2 = static_cast<WORD>(v);
  if (!hex_field(text, 15, 4, v)) return false;
  g.Data3 = static_cast<WORD>(v);
  // Two bytes of Data4 precede the fourth dash (positions 20 and 22), the other six follow it (25
  // to 35).
  const std::size_t byte_pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex_field(text, byte_pos[i], 2, v)) return false;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  guid = g;
  return true;
}

std::wstring wide_text(std::string_view utf8) {
  std::wstring out;
  // Each code point becomes one wchar_t, since OLECHAR is 32 bits here.
  for (std::size_t pos = 0; pos < utf8.size();) out += static_cast<wchar_t>(next_code_point(utf8, pos));
  return out;
}

std::string utf8_text(std::wstring_view wide) {
  std::string out;
  for (wchar_t c : wide) append_utf8(out, static_cast<char32_t>(c));
  return out;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (!text) return E_POINTER;
  const std::wstring wide = wide_text(guid_to_string(clsid));
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(OLECHAR)));
  if (!*text) return E_OUTOFMEMORY;
  std::wmemcpy(*text, wide.c_str(), wide.size() + 1);
  return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!text || !clsid) return E_POINTER;
  return guid_from_string(utf8_text(text), *clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid) {
  if (!prog_id || !clsid) return E_POINTER;
  const std::string name = utf8_text(prog_id);
  // A backslash would lead the lookup to some key other than <ProgID>\CLSID below
  // HKEY_CLASSES_ROOT.
  if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  const std::string key = name + "\\CLSID";
  const auto text = query_text_value(HKEY_CLASSES_ROOT, key.c_str(), nullptr);
  // The registered value must be CLSID text in braces; a missing key or other text gives
  // CO_E_CLASSSTRING.
  return text && guid_from_string(*text, *clsid) ? S_OK : CO_E_CLASSSTRING;
}

}  // namespace plat
