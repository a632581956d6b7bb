/*
 * Encodes and decodes the little-endian frames of the local object-call protocol and moves them
 * over local sockets. PayloadWriter appends fixed-width numbers, GUIDs and length-prefixed text to
 * a string that becomes a Frame's payload, and PayloadReader reads the same fields in the same
 * order. A reader fails as a whole on a wrong operation, short data or leftover bytes.
 * encode_frame puts a 4-byte length and a 4-byte header (version, operation) before a payload, and
 * FrameReader::next cuts such frames out of its buffer, stopping for good at a malformed one. The
 * socket functions register a class's listening socket in the private run folder under a file
 * lock, then accept or connect and close peers that fail peer_is_trusted.
 */
#include "platform/object_call.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/local_socket_posix.h"
#include "platform/machine.h"

namespace plat::objcall {

namespace {

// The length prefix is not counted in the length it carries, but the header is, so the smallest
// valid length is 4 (an empty payload).
constexpr std::size_t kLengthSize = 4;
constexpr std::size_t kHeaderSize = 4;  // version and operation, counted in the length
// Connections the listening socket may queue before accept_client takes them.
constexpr int kBacklog = 32;

// ---- payload fields ----

class PayloadWriter {
 public:
  PayloadWriter& u16(std::uint16_t v) { return bytes(v, 2); }
  PayloadWriter& u32(std::uint32_t v) { return bytes(v, 4); }
  PayloadWriter& u64(std::uint64_t v) { return bytes(v, 8); }
  // High and low halves make one 64-bit number sent low byte first: high 1 and low 2 go out as 02
  // 00 00 00 01 00 00 00.
  PayloadWriter& filetime(const FILETIME& t) { return u64((std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime); }
  // Sixteen bytes: Data1, Data2 and Data3 little-endian, then the eight Data4 bytes as they lie.
  PayloadWriter& guid(REFGUID g) {
    u32(g.Data1).u16(g.Data2).u16(g.Data3);
    out_.append(reinterpret_cast<const char*>(g.Data4), sizeof g.Data4);
    return *this;
  }
  PayloadWriter& text(std::string_view t) {
    // Text over kMaxTextSize bytes is cut, so the length written always passes the reader's limit.
    t = t.substr(0, kMaxTextSize);
    u32(static_cast<std::uint32_t>(t.size()));
    out_.append(t);
    return *this;
  }
  // Moves the payload out, which leaves the writer empty.
  Frame frame(Operation operation) { return Frame{operation, std::move(out_)}; }

 private:
  PayloadWriter& bytes(std::uint64_t v, int count) {
    for (int i = 0; i < count; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  std::string out_;
};

// Reads fields in order; every read checks what is left first, and a failed
// read fails all that follow.
class PayloadReader {
 public:
  // A frame of another operation starts the reader failed, so every read fails and done() is
  // false.
  PayloadReader(const Frame& frame, Operation expected)
      : data_(frame.payload), ok_(frame.operation == expected) {}

  PayloadReader& u16(std::uint16_t& v) { return number(v, 2); }
  PayloadReader& u32(std::uint32_t& v) { return number(v, 4); }
  PayloadReader& u64(std::uint64_t& v) { return number(v, 8); }
  PayloadReader& filetime(FILETIME& t) {
    std::uint64_t ticks = 0;
    u64(ticks);
    // After a failed read ticks is still 0, so t is overwritten with zero.
    t = FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    return *this;
  }
  PayloadReader& guid(GUID& g) {
    u32(g.Data1).u16(g.Data2).u16(g.Data3);
    // take has already moved pos_ past the eight bytes, so they are copied from pos_ - 8.
    if (take(sizeof g.Data4)) std::memcpy(g.Data4, data_.data() + pos_ - sizeof g.Data4, sizeof g.Data4);
    return *this;
  }
  PayloadReader& text(std::string& t) {
    std::uint32_t size = 0;
    u32(size);
    // An oversized length fails the reader before take, which leaves t unchanged.
    if (size > kMaxTextSize) ok_ = false;
    if (take(size)) t.assign(data_.substr(pos_ - size, size));
    return *this;
  }
  // True when every read succeeded and nothing is left over.
  bool done() const { return ok_ && pos_ == data_.size(); }

 private:
  bool take(std::size_t count) {
    // Compares what is left with count instead of adding to pos_; pos_ never passes the end, so
    // the subtraction cannot wrap.
    if (!ok_ || data_.size() - pos_ < count) {
      ok_ = false;
      return false;
    }
    pos_ += count;
    return true;
  }
  template <typename T>
  PayloadReader& number(T& v, std::size_t count) {
    if (!take(count)) return *this;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Lowest byte first: bytes 34 12 read as 0x1234.
      value |= std::uint64_t{static_cast<unsigned char>(data_[pos_ - count + i])} << (8 * i);
    }
    v = static_cast<T>(value);
    return *this;
  }

  // A view into the frame's payload, so the frame must outlive the reader.
  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_;
};

// Callers make sure four bytes are there.
std::uint32_t little_u32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

std::uint16_t little_u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

// False for any number but the eight operations listed, so FrameReader::next refuses unknown ones.
bool known_operation(std::uint16_t operation) {
  switch (static_cast<Operation>(operation)) {
    case Operation::ConnectClass:
    case Operation::CreateInstance:
    case Operation::QueryInterface:
    case Operation::LockServer:
    case Operation::GetStatus:
    case Operation::Result:
    case Operation::Status:
    case Operation::ShutdownRequest: return true;
  }
  return false;
}

// Callers take an empty result as failure.
std::string class_dir() { return private_run_dir("com"); }

}  // namespace

// ---- frames of each operation ----

Frame connect_class_frame(REFCLSID clsid) { return PayloadWriter().guid(clsid).frame(Operation::ConnectClass); }

bool read_connect_class(const Frame& frame, CLSID& clsid) {
  return PayloadReader(frame, Operation::ConnectClass).guid(clsid).done();
}

Frame create_instance_frame(REFCLSID clsid, REFIID iid) {
  return PayloadWriter().guid(clsid).guid(iid).frame(Operation::CreateInstance);
}

bool read_create_instance(const Frame& frame, CLSID& clsid, IID& iid) {
  return PayloadReader(frame, Operation::CreateInstance).guid(clsid).guid(iid).done();
}

Frame query_interface_frame(REFIID iid) { return PayloadWriter().guid(iid).frame(Operation::QueryInterface); }

bool read_query_interface(const Frame& frame, IID& iid) {
  return PayloadReader(frame, Operation::QueryInterface).guid(iid).done();
}

Frame lock_server_frame(bool lock) { return PayloadWriter().u32(lock ? 1 : 0).frame(Operation::LockServer); }

bool read_lock_server(const Frame& frame, bool& lock) {
  // Starting at 2 keeps lock false when the read fails. A value other than 0 or 1 also fails, and
  // lock is written in every case.
  std::uint32_t value = 2;
  const bool ok = PayloadReader(frame, Operation::LockServer).u32(value).done() && value <= 1;
  lock = value == 1;
  return ok;
}

Frame get_status_frame() { return PayloadWriter().frame(Operation::GetStatus); }

bool read_get_status(const Frame& frame) { return PayloadReader(frame, Operation::GetStatus).done(); }

// Sent as the HRESULT's 32-bit pattern, so negative failure codes come back unchanged through
// read_result.
Frame result_frame(HRESULT result) {
  return PayloadWriter().u32(static_cast<std::uint32_t>(result)).frame(Operation::Result);
}

bool read_result(const Frame& frame, HRESULT& result) {
  std::uint32_t value = 0;
  const bool ok = PayloadReader(frame, Operation::Result).u32(value).done();
  result = static_cast<HRESULT>(value);
  return ok;
}

// A failed result sends only its four bytes. A successful one adds 24 bytes of times, 12 of
// counts, 6 of version and the text with its 4-byte length, which makes 50 bytes plus the text.
Frame status_frame(HRESULT result, const StatusRecord& s) {
  PayloadWriter writer;
  writer.u32(static_cast<std::uint32_t>(result));
  if (SUCCEEDED(result)) {
    writer.filetime(s.startTime).filetime(s.currentTime).filetime(s.lastUpdateTime);
    writer.u32(s.serverState).u32(s.groupCount).u32(s.bandWidth);
    writer.u16(s.majorVersion).u16(s.minorVersion).u16(s.buildNumber).text(s.vendorInfo);
  }
  return writer.frame(Operation::Status);
}

bool read_status(const Frame& frame, HRESULT& result, StatusRecord& s) {
  std::uint32_t value = 0;
  PayloadReader reader(frame, Operation::Status);
  // If this read fails, value stays 0, which counts as success; the reads after it then fail as
  // well, so done() is false.
  reader.u32(value);
  result = static_cast<HRESULT>(value);
  if (SUCCEEDED(result)) {
    reader.filetime(s.startTime).filetime(s.currentTime).filetime(s.lastUpdateTime);
    reader.u32(s.serverState).u32(s.groupCount).u32(s.bandWidth);
    reader.u16(s.majorVersion).u16(s.minorVersion).u16(s.buildNumber).text(s.vendorInfo);
  }
  return reader.done();
}

Frame shutdown_request_frame(std::string_view reason) {
  return PayloadWriter().text(reason).frame(Operation::ShutdownRequest);
}

bool read_shutdown_request(const Frame& frame, std::string& reason) {
  return PayloadReader(frame, Operation::ShutdownRequest).text(reason).done();
}

// ---- framing ----

std::string encode_frame(const Frame& frame) {
  // The length counts header and payload: a 16-byte payload gives length 20 and 24 bytes in all.
  const auto length = static_cast<std::uint32_t>(kHeaderSize + frame.payload.size());
  std::string bytes;
  bytes.reserve(kLengthSize + length);
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((length >> (8 * i)) & 0xFF);
  for (std::uint16_t v : {kWireVersion, static_cast<std::uint16_t>(frame.operation)}) {
    bytes += static_cast<char>(v & 0xFF);
    bytes += static_cast<char>(v >> 8);
  }
  bytes += frame.payload;
  return bytes;
}

FrameReader::Next FrameReader::next(Frame& frame) {
  // Malformed is final, since no frame boundary can be found after a lost one.
  if (malformed_) return Next::Malformed;
  if (buffer_.size() < kLengthSize) return Next::More;
  const std::uint32_t length = little_u32(buffer_.data());
  // A length under 4 cannot hold the header, and one over kMaxFrameSize is refused before its
  // bytes are waited for.
  if (length < kHeaderSize || length > kMaxFrameSize) {
    malformed_ = true;
    return Next::Malformed;
  }
  // Waits for the whole frame: length 20 needs 24 buffered bytes.
  if (buffer_.size() - kLengthSize < length) return Next::More;
  const std::uint16_t version = little_u16(buffer_.data() + kLengthSize);
  const std::uint16_t operation = little_u16(buffer_.data() + kLengthSize + 2);
  if (version != kWireVersion || !known_operation(operation)) {
    malformed_ = true;
    return Next::Malformed;
  }
  frame.operation = static_cast<Operation>(operation);
  frame.payload.assign(buffer_, kLengthSize + kHeaderSize, length - kHeaderSize);
  // Drops the frame just read, so the next frame's bytes, if any, come to the front.
  buffer_.erase(0, kLengthSize + length);
  return Next::Frame;
}

// ---- sockets ----

bool send_frame(int fd, const Frame& frame) {
  // Keeps to the same limit FrameReader::next applies at the receiving end.
  if (frame.payload.size() > kMaxFrameSize - kHeaderSize) return false;
  const std::string bytes = encode_frame(frame);
  return local_socket::send_all(fd, bytes.data(), bytes.size());
}

// fd is -1 after every failure.
HRESULT listen_class(REFCLSID clsid, int& fd) {
  fd = -1;
  const std::string dir = class_dir();
  if (dir.empty()) return E_ACCESSDENIED;
  const std::string name = guid_to_string(clsid);
  // One registration at a time, so that two servers never both find the
  // socket dead and the later one replaces the earlier one's.
  FileLock lock(join_path(dir, name + ".lock"), true);
  if (!lock.held()) return E_ACCESSDENIED;
  // A connection that succeeds means a live server already holds the name.
  const int probe = local_socket::connect_to(dir, name);
  if (probe >= 0) {
    ::close(probe);
    return CO_E_OBJISREG;
  }
  fd = local_socket::listen_at(dir, name, kBacklog);
  // Non-blocking, so accept_client returns -1 instead of waiting when no client is pending.
  if (fd >= 0 && ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd >= 0 ? S_OK : E_ACCESSDENIED;
}

void remove_class_socket(REFCLSID clsid) {
  const std::string dir = class_dir();
  if (!dir.empty()) remove_file(join_path(dir, guid_to_string(clsid)));
}

int accept_client(int listen_fd) {
  // The accepted socket is closed on exec; -1 also when nothing is pending.
  const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  if (!local_socket::peer_is_trusted(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

HRESULT connect_class(REFCLSID clsid, int& fd) {
  fd = -1;
  const std::string dir = class_dir();
  if (dir.empty()) return E_ACCESSDENIED;
  fd = local_socket::connect_to(dir, guid_to_string(clsid));
  // S_FALSE when no server listens, kept apart from E_ACCESSDENIED for a missing folder or a
  // refused peer.
  if (fd < 0) return S_FALSE;
  if (!local_socket::peer_is_trusted(fd)) {
    ::close(fd);
    fd = -1;
    return E_ACCESSDENIED;
  }
  return S_OK;
}

}  // namespace plat::objcall
