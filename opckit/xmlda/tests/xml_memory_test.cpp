// What the tree of a message of 20000 items holds on the heap, per item, for
// the item shapes of the requests that name many items. The heap is counted
// by this program's own operator new and delete: what a document holds is
// what parsing left allocated.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "opckit/xmlda/xml_dom.h"

namespace {

// The bytes allocated with operator new and not yet deleted.
std::atomic<long long> heldBytes{0};

// Each block carries its size in front of it, in a header of its alignment.
void* counted(std::size_t size, std::size_t alignment) {
  // The header is max_align_t's alignment, or more for an over-aligned request, so the pointer
  // handed out after it keeps the alignment asked for; plain new passes 0, which becomes
  // max_align_t's alignment.
  const std::size_t header = std::max(alignment, alignof(std::max_align_t));
  // aligned_alloc wants a size that is a multiple of the alignment, so size plus one header is
  // rounded up: with a header of 16 and a size of 20, (20 + 31) / 16 * 16 = 48 bytes.
  void* block = std::aligned_alloc(header, (size + 2 * header - 1) / header * header);
  if (!block) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  // Only the requested size is counted, not the header or the rounding, so the totals are what the
  // code under test asked for.
  heldBytes += static_cast<long long>(size);
  return static_cast<char*>(block) + header;
}

void uncounted(void* pointer, std::size_t alignment) {
  if (!pointer) return;
  // Each delete must pass the alignment its new used, so that this steps back over the same header
  // that counted put in front.
  void* block = static_cast<char*>(pointer) - std::max(alignment, alignof(std::max_align_t));
  // Subtracts the size that counted stored, so a sized delete's own size argument is not needed.
  heldBytes -= static_cast<long long>(*static_cast<std::size_t*>(block));
  std::free(block);
}

}  // namespace

// Every replaced new and delete goes through counted and uncounted.
void* operator new(std::size_t size) { return counted(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size) { return counted(size, 0); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return counted(size, static_cast<std::size_t>(alignment));
}
// The sized forms ignore their size and read it from the header instead.
void operator delete(void* pointer) noexcept { uncounted(pointer, 0); }
void operator delete[](void* pointer) noexcept { uncounted(pointer, 0); }
void operator delete[](void* pointer, std::size_t) noexcept { uncounted(pointer, 0); }
void operator delete[](void* pointer, std::align_val_t alignment) noexcept {
  uncounted(pointer, static_cast<std::size_t>(alignment));
}
void operator delete[](void* pointer, std::size_t, std::align_val_t alignment) noexcept {
  uncounted(pointer, static_cast<std::size_t>(alignment));
}
void operator delete(void* pointer, std::size_t) noexcept { uncounted(pointer, 0); }
void operator delete(void* pointer, std::align_val_t alignment) noexcept {
  uncounted(pointer, static_cast<std::size_t>(alignment));
}
void operator delete(void* pointer, std::size_t, std::align_val_t alignment) noexcept {
  uncounted(pointer, static_cast<std::size_t>(alignment));
}

namespace {

// This many items spread the message's fixed cost (envelope, operation element, the arenas' first
// blocks) to almost nothing per item.
constexpr int kItems = 20000;

std::string envelope(const std::string& operation) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
         "<soap:Body>" +
         operation + "</soap:Body></soap:Envelope>";
}

// A request `operation` of kItems items made by `item`, in an ItemList or not.
std::string request(const std::string& operation, bool inList, std::string (*item)(int)) {
  std::string items;
  for (int i = 0; i < kItems; ++i) items += item(i);
  if (inList) items = "<ItemList>" + items + "</ItemList>";
  return envelope("<" + operation + " xmlns=\"http://opcfoundation.org/webservices/XMLDA/1.0/\">" + items + "</" +
                  operation + ">");
}

TEST(XmlDomMemory, TreeBytesPerItemOfTheRequestShapes) {
  struct Shape {
    const char* name;
    const char* operation;
    bool inList;
    std::string (*item)(int);
    long long mostPerItem;
  } shapes[] = {
      {"Write", "Write", true,
       [](int i) {
         return "<Items ItemName=\"D.I" + std::to_string(i) + "\"><Value xsi:type=\"xsd:double\">1</Value></Items>";
       },
       160},
      {"Write, string values with references", "Write", true,
       [](int i) {
         // The reference makes the value differ from its text in the message, so the parser copies
         // it instead of viewing it, which costs each item more.
         return "<Items ItemName=\"D.I" + std::to_string(i) + "\"><Value xsi:type=\"xsd:string\">a&amp;b</Value></Items>";
       },
       200},
      {"Read", "Read", true, [](int i) { return "<Items ItemName=\"D.I" + std::to_string(i) + "\"/>"; }, 64},
      {"Read, two attributes", "Read", true,
       [](int i) { return "<Items ItemName=\"D.I" + std::to_string(i) + "\" ClientItemHandle=\"h\"/>"; }, 80},
      {"GetProperties", "GetProperties", false,
       [](int) { return std::string("<ItemIDs ItemName=\"Scale1.Weight.Net.Value\"/>"); }, 64},
      {"Browse", "Browse", false, [](int) { return std::string("<PropertyNames>value</PropertyNames>"); }, 56},
  };
  for (const Shape& shape : shapes) {
    const std::string message = request(shape.operation, shape.inList, shape.item);
    std::string error;
    // The message is built before this reading, so its own bytes are not counted; expat's memory
    // comes from malloc through its memory suite, not operator new, so it is not counted either.
    const long long before = heldBytes;
    xmlda::XmlDocument doc = xmlda::parseXml(message, error);
    // Read after parseXml returned, when its temporaries are freed and only what the document
    // holds remains. Integer division floors: 3,200,000 bytes held gives 160 an item, the Write
    // bound.
    const long long perItem = (heldBytes - before) / kItems;
    ASSERT_TRUE(doc) << shape.name << ": " << error;
    std::printf("%-40s %4lld bytes of tree an item\n", shape.name, perItem);
    // doc lives until the end of the iteration, so its bytes are freed before the next shape's
    // reading.
    EXPECT_LE(perItem, shape.mostPerItem) << shape.name;
  }
}

}  // namespace
