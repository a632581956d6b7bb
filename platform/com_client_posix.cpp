// COM's client side: initialisation, class objects and server objects of a
// local server as proxies on the object-call layer, and the activation of a
// server that does not run yet.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/com.h"
#include "platform/local_socket_posix.h"
#include "platform/object_call.h"
#include "platform/opc_da.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/service.h"

namespace plat {

namespace {

using namespace objcall;

// Upper bound on waiting for a launched server to register its class object; activation_timeout_ms
// can only lower it.
constexpr std::uint32_t kActivationTimeoutMs = 30000;
// Pause between connection attempts while waiting for activation, so the 30 s bound allows about
// 1500 attempts.
constexpr std::uint32_t kConnectRetryMs = 20;
// How long Channel::call waits for a reply before it closes the connection and returns
// RPC_E_TIMEOUT.
constexpr std::uint32_t kCallTimeoutMs = 30000;
constexpr int kSendTimeoutMs = 30000;

// Counted per thread, so each thread must call CoInitialize itself before CoGetClassObject or
// CoInitializeSecurity.
thread_local unsigned com_initialized = 0;
std::mutex security_mutex;
// Process-wide and guarded by security_mutex, so only the first CoInitializeSecurity in the
// process gets S_OK.
bool security_set = false;

// ---- one connection to a class's socket ----

// A connection with its receiving thread, which hands replies to the
// waiting call and shutdown requests to the advised sink. It lives as long
// as its owner and its receiving thread hold it.
class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // The channel owns fd from here on; its destructor closes it.
  explicit Channel(int fd) : fd_(fd) { local_socket::set_io_timeout(fd_, kSendTimeoutMs); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The receiving thread holds a shared_ptr, so the last reference can drop on that thread itself;
  // joining there would wait on itself, so it detaches instead. The sink reference taken by
  // set_shutdown_sink is dropped here.
  ~Channel() {
    if (receiver_.joinable()) {
      if (receiver_.get_id() == std::this_thread::get_id()) receiver_.detach();
      else receiver_.join();
    }
    set_shutdown_sink(nullptr);
    ::close(fd_);
  }

  // Must be called on a channel already held by a shared_ptr, as shared_from_this needs one; the
  // thread's copy keeps the channel alive until receive returns.
  void start() {
    receiver_ = std::thread([self = shared_from_this()] { self->receive(); });
  }

  // Sends `request` and waits for its reply.
  HRESULT call(const Frame& request, Frame& reply) {
    // call_mutex_ serialises whole calls because reply_ holds a single reply; mutex_ guards the
    // state shared with the receiving thread.
    std::lock_guard call_lock(call_mutex_);
    std::unique_lock lock(mutex_);
    if (disconnected_) return RPC_E_DISCONNECTED;
    // Clearing reply_ and setting waiting_ before sending lets take accept a reply that arrives at
    // once instead of rejecting it as unasked.
    reply_.reset();
    waiting_ = true;
    lock.unlock();
    // Sent without mutex_ held, so the receiving thread can store the reply meanwhile.
    const bool sent = send_frame(fd_, request);
    lock.lock();
    // True when a reply or the disconnection arrived within the bound; false on timeout or when
    // sending failed.
    const bool answered = sent && replied_.wait_for(lock, std::chrono::milliseconds(kCallTimeoutMs),
                                                    [&] { return reply_ || disconnected_; });
    waiting_ = false;
    // Checked before disconnected_, so a reply that came just before the connection ended is still
    // returned.
    if (reply_) {
      reply = std::move(*reply_);
      reply_.reset();
      return S_OK;
    }
    lock.unlock();
    // close joins the receiving thread, which sets disconnected_ on its way out, so every later
    // call on this channel returns RPC_E_DISCONNECTED.
    close();
    // Send failed: RPC_E_DISCONNECTED; sent and the server ended: answered is true,
    // RPC_E_DISCONNECTED; sent and 30 s of silence: RPC_E_TIMEOUT.
    return answered || !sent ? RPC_E_DISCONNECTED : RPC_E_TIMEOUT;
  }

  // Ends the connection; the server releases what it held. Waits for the
  // receiving thread unless called on it.
  void close() {
    ::shutdown(fd_, SHUT_RDWR);
    // shutdown wakes the receiving thread's blocked recv so the join can finish; when called on
    // that thread itself, only the socket is shut.
    if (receiver_.joinable() && receiver_.get_id() != std::this_thread::get_id()) receiver_.join();
  }

  // The new sink is referenced before the swap and the old one released after leaving mutex_, so
  // no sink code runs under the lock; null just drops the current sink.
  void set_shutdown_sink(IOPCShutdown* sink) {
    if (sink) sink->AddRef();
    IOPCShutdown* old = nullptr;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(sink_, sink);
    }
    if (old) old->Release();
  }

 private:
  // Reads until the connection ends or a frame breaks the conversation, then marks the channel
  // disconnected and wakes a waiting call.
  void receive() {
    FrameReader reader;
    while (receive_into(reader) && take_frames(reader)) {
    }
    ::shutdown(fd_, SHUT_RDWR);
    std::lock_guard lock(mutex_);
    disconnected_ = true;
    replied_.notify_all();
  }

  // Appends what arrives next; false when the connection has ended.
  bool receive_into(FrameReader& reader) {
    char buffer[4096];
    ssize_t n;
    // Interrupted or timed-out reads are retried, so an idle connection is not taken as ended.
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) < 0 && (errno == EINTR || errno == EAGAIN)) {
    }
    // Zero bytes is the server's orderly close; below zero is any other error.
    if (n <= 0) return false;
    reader.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // Takes the frames that are complete; false when one breaks the conversation.
  bool take_frames(FrameReader& reader) {
    Frame frame;
    FrameReader::Next next;
    while ((next = reader.next(frame)) == FrameReader::Next::Frame) {
      if (!take(std::move(frame))) return false;
    }
    // More means a partial frame awaits more bytes; any other result is a malformed stream and
    // ends the connection.
    return next == FrameReader::Next::More;
  }

  // One frame from the server; false when it breaks the conversation.
  bool take(Frame frame) {
    // Shutdown requests arrive unasked and are delivered on the receiving thread, outside any
    // call.
    if (frame.operation == Operation::ShutdownRequest) {
      std::string reason;
      if (!read_shutdown_request(frame, reason)) return false;
      deliver_shutdown(reason);
      return true;
    }
    // Only Result and Status frames answer calls; any other operation ends the connection.
    if (frame.operation != Operation::Result && frame.operation != Operation::Status) return false;
    std::lock_guard lock(mutex_);
    // Returning false here ends the connection, the same as for a malformed frame.
    if (!waiting_ || reply_) return false;  // a reply nobody asked for
    reply_ = std::move(frame);
    replied_.notify_all();
    return true;
  }

  // The sink is referenced under the lock and called outside it, so set_shutdown_sink can replace
  // it concurrently without freeing it mid-call.
  void deliver_shutdown(const std::string& reason) {
    IOPCShutdown* sink = nullptr;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
      if (sink) sink->AddRef();
    }
    if (!sink) return;
    sink->ShutdownRequest(wide_text(reason).c_str());
    sink->Release();
  }

  const int fd_;
  std::mutex call_mutex_;  // one call at a time
  // Guards waiting_, reply_, disconnected_ and sink_.
  std::mutex mutex_;
  std::condition_variable replied_;
  bool waiting_ = false;
  std::optional<Frame> reply_;
  bool disconnected_ = false;
  IOPCShutdown* sink_ = nullptr;
  std::thread receiver_;
};

// A call whose reply is a Result.
HRESULT call_for_result(Channel& channel, const Frame& request) {
  Frame reply;
  HRESULT result = channel.call(request, reply);
  // A reply that is not a readable Result breaks the protocol: the channel is closed and the call
  // reports RPC_E_DISCONNECTED.
  if (SUCCEEDED(result) && !read_result(reply, result)) {
    channel.close();
    result = RPC_E_DISCONNECTED;
  }
  return result;
}

// Opens a channel on a connection and sends its first request; the
// request's result, with the channel only when it succeeded.
HRESULT open_channel(int fd, const Frame& first, std::shared_ptr<Channel>& channel) {
  auto opened = std::make_shared<Channel>(fd);
  // The receiving thread must run before the first call, since it is what hands the reply over.
  opened->start();
  const HRESULT result = call_for_result(*opened, first);
  if (FAILED(result)) {
    // The local shared_ptr then destroys the channel, which closes fd, so the caller must not
    // close fd after any result.
    opened->close();
    return result;
  }
  channel = std::move(opened);
  return result;
}

// ---- proxies ----

// Reference counting of a proxy; the last Release closes its connection.
template <class Self>
class Counted {
 protected:
  // refs_ starts at 1 for the creator's reference; reaching zero closes the channel, which
  // releases the server's object, and deletes the proxy.
  ULONG add_ref() { return ++refs_; }
  ULONG release(Self* self, Channel& channel) {
    const ULONG left = --refs_;
    if (left == 0) {
      channel.close();
      delete self;
    }
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// A server object: one connection made by CreateInstance.
class ServerProxy final : public IOPCServer,
                          public IOPCBrowseServerAddressSpace,
                          public IOPCItemProperties,
                          private Counted<ServerProxy> {
 public:
  explicit ServerProxy(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

  // The proxy's pointer for `iid`, or null for an interface it cannot carry.
  void* as(REFIID iid) {
    // carries is checked first, so the final return is reached only for IID_IOPCItemProperties.
    if (!carries(iid)) return nullptr;
    // IUnknown always maps to the IOPCServer base, so every QueryInterface for IUnknown on this
    // object yields the same pointer.
    if (iid == IID_IUnknown || iid == IID_IOPCServer) return static_cast<IOPCServer*>(this);
    if (iid == IID_IOPCBrowseServerAddressSpace) return static_cast<IOPCBrowseServerAddressSpace*>(this);
    return static_cast<IOPCItemProperties*>(this);
  }

  static bool carries(REFIID iid) {
    return iid == IID_IUnknown || iid == IID_IOPCServer || iid == IID_IOPCBrowseServerAddressSpace ||
           iid == IID_IOPCItemProperties;
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    void* pointer = as(iid);
    if (!pointer) return E_NOINTERFACE;
    // Other interfaces are confirmed with the server, so one the proxy carries but the server
    // object lacks fails with the server's result.
    if (iid != IID_IUnknown) {
      const HRESULT result = call_for_result(*channel_, query_interface_frame(iid));
      if (FAILED(result)) return result;
    }
    AddRef();
    *object = pointer;
    return S_OK;
  }
  ULONG AddRef() override { return add_ref(); }
  ULONG Release() override { return release(this, *channel_); }

  HRESULT GetStatus(OPCSERVERSTATUS** status) override {
    if (!status) return E_POINTER;
    *status = nullptr;
    Frame reply;
    // Uses call directly because the reply is a Status frame, read by read_status rather than
    // read_result.
    HRESULT result = channel_->call(get_status_frame(), reply);
    if (FAILED(result)) return result;
    StatusRecord record;
    if (!read_status(reply, result, record)) {
      channel_->close();
      return RPC_E_DISCONNECTED;
    }
    // A failure reported by the server is returned as is, with *status left null.
    return SUCCEEDED(result) ? status_in_task_memory(record, *status) : result;
  }

  // The sink is held by this object's channel and receives the ShutdownRequest frames that arrive
  // on it.
  void advise_shutdown(IOPCShutdown* sink) { channel_->set_shutdown_sink(sink); }

 private:
  // Both the structure and its vendor text are task memory the caller frees; if either allocation
  // fails both are freed (CoTaskMemFree ignores null) and nothing is returned.
  static HRESULT status_in_task_memory(const StatusRecord& record, OPCSERVERSTATUS*& status) {
    const std::wstring vendor = wide_text(record.vendorInfo);
    auto* out = static_cast<OPCSERVERSTATUS*>(CoTaskMemAlloc(sizeof(OPCSERVERSTATUS)));
    auto* text = static_cast<LPWSTR>(CoTaskMemAlloc((vendor.size() + 1) * sizeof(WCHAR)));
    if (!out || !text) {
      CoTaskMemFree(out);
      CoTaskMemFree(text);
      return E_OUTOFMEMORY;
    }
    // The copy includes the terminating null.
    std::wmemcpy(text, vendor.c_str(), vendor.size() + 1);
    *out = OPCSERVERSTATUS{record.startTime,
                           record.currentTime,
                           record.lastUpdateTime,
                           static_cast<OPCSERVERSTATE>(record.serverState),
                           record.groupCount,
                           record.bandWidth,
                           record.majorVersion,
                           record.minorVersion,
                           record.buildNumber,
                           0,
                           text};
    status = out;
    return S_OK;
  }

  std::shared_ptr<Channel> channel_;
};

// A class object: a connection made by ConnectClass.
class ClassFactoryProxy final : public IClassFactory, private Counted<ClassFactoryProxy> {
 public:
  // clsid_ is kept so that each CreateInstance opens its own connection to the same class socket.
  ClassFactoryProxy(const CLSID& clsid, std::shared_ptr<Channel> channel)
      : clsid_(clsid), channel_(std::move(channel)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return add_ref(); }
  ULONG Release() override { return release(this, *channel_); }

  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    // A proxy can only carry the server object's interfaces.
    if (!ServerProxy::carries(iid)) return E_NOINTERFACE;
    int fd = -1;
    const HRESULT connected = connect_class(clsid_, fd);
    // S_FALSE means no class object listens any more, so the server went away after this factory
    // was made.
    if (connected != S_OK) return connected == S_FALSE ? CO_E_SERVER_STOPPING : connected;
    std::shared_ptr<Channel> channel;
    // The new connection's first request creates the object for iid; only on success does it
    // become the object's channel.
    const HRESULT result = open_channel(fd, create_instance_frame(clsid_, iid), channel);
    if (FAILED(result)) return result;
    // The proxy's single reference passes to the caller through the pointer for iid.
    auto* server = new ServerProxy(std::move(channel));
    *object = server->as(iid);
    return S_OK;
  }

  // Goes over the factory's own connection, not an object's.
  HRESULT LockServer(BOOL lock) override { return call_for_result(*channel_, lock_server_frame(lock != 0)); }

 private:
  const CLSID clsid_;
  std::shared_ptr<Channel> channel_;
};

// ---- activation ----

std::uint32_t activation_timeout_ms() {
  const char* text = std::getenv("PELDA_COM_ACTIVATION_TIMEOUT_MS");
  if (!text || !*text) return kActivationTimeoutMs;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // Only shortens the bound: "500" gives 500, while "500ms", "abc" or "40000" give 30000; "0"
  // makes the wait end at once after one last attempt.
  return *end == '\0' && value < kActivationTimeoutMs ? static_cast<std::uint32_t>(value) : kActivationTimeoutMs;
}

// A server being started: whether it may still register its class object.
class Launch {
 public:
  static Launch of_program(ProcessIdentity process) { return Launch(process, ""); }
  static Launch of_service(std::string name) { return Launch({}, std::move(name)); }

  // A program counts as starting while its process runs; a service while the service manager
  // reports any state but SERVICE_STOPPED, and a failure to open or query it counts as ended.
  bool still_starting() const {
    if (service_.empty()) return process_running(process_);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceA(manager, service_.c_str(), SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    const bool running = service && QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED;
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return running;
  }

 private:
  Launch(ProcessIdentity process, std::string service) : process_(process), service_(std::move(service)) {}
  ProcessIdentity process_;
  std::string service_;
};

HRESULT start_service(const std::string& name, std::optional<Launch>& launch) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, name.c_str(), SERVICE_START | SERVICE_QUERY_STATUS) : nullptr;
  // A service that already runs counts as started, since its class object may simply not be
  // registered yet.
  const bool started =
      service && (StartServiceA(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  if (!started) return CO_E_SERVER_EXEC_FAILURE;
  launch = Launch::of_service(name);
  return S_OK;
}

HRESULT start_program(const std::string& command_line, std::optional<Launch>& launch) {
  // Example: "/opt/srv/server -v" starts "/opt/srv/server" with the arguments "-v" and
  // "-Embedding".
  std::vector<std::string> words = split_command_line(command_line);
  if (words.empty()) return CO_E_SERVER_EXEC_FAILURE;
  const std::string program = words.front();
  words.erase(words.begin());
  words.emplace_back("-Embedding");
  std::uint32_t pid = 0;
  if (start_detached(program, words, {}, -1, pid) != 0) return CO_E_SERVER_EXEC_FAILURE;
  launch = Launch::of_program(process_identity(pid));
  return S_OK;
}

// Starts the registered server of `clsid`: its service, else its program.
HRESULT launch_server(REFCLSID clsid, std::optional<Launch>& launch) {
  const std::string key = "CLSID\\" + guid_to_string(clsid);
  HKEY class_key = nullptr;
  // The class key itself must exist, so an unregistered class gives REGDB_E_CLASSNOTREG before
  // AppID is looked at.
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_QUERY_VALUE, &class_key) != ERROR_SUCCESS) {
    return REGDB_E_CLASSNOTREG;
  }
  RegCloseKey(class_key);
  const auto app_id = query_text_value(HKEY_CLASSES_ROOT, key.c_str(), "AppID");
  const auto service =
      app_id ? query_text_value(HKEY_CLASSES_ROOT, ("AppID\\" + *app_id).c_str(), "LocalService") : std::nullopt;
  // An empty LocalService value falls through to the LocalServer32 command line.
  if (service && !service->empty()) return start_service(*service, launch);
  const auto program = query_text_value(HKEY_CLASSES_ROOT, (key + "\\LocalServer32").c_str(), nullptr);
  if (!program || program->empty()) return REGDB_E_CLASSNOTREG;
  return start_program(*program, launch);
}

// A connection to the class object of `clsid`, starting its server first
// when none runs.
HRESULT connect_class_object(REFCLSID clsid, int& fd) {
  HRESULT result = connect_class(clsid, fd);
  // S_FALSE means no class object listens; success and errors are returned unchanged.
  if (result != S_FALSE) return result;
  std::optional<Launch> launch;
  result = launch_server(clsid, launch);
  if (FAILED(result)) return result;
  // The deadline starts after the launch, so the time taken to start the program or service is not
  // counted.
  const std::uint64_t deadline = monotonic_ms() + activation_timeout_ms();
  while ((result = connect_class(clsid, fd)) == S_FALSE) {
    // The wait ends at the deadline or as soon as the launched process exits or the service stops.
    if (monotonic_ms() >= deadline || !launch->still_starting()) {
      // The server may have registered just before it ended or the bound passed.
      result = connect_class(clsid, fd);
      return result == S_FALSE ? CO_E_SERVER_EXEC_FAILURE : result;
    }
    sleep_ms(kConnectRetryMs);
  }
  return result;
}

}  // namespace

HRESULT CoInitialize(void* reserved) {
  if (reserved) return E_INVALIDARG;
  // The first call moves 0 to 1 and gives S_OK; a second moves 1 to 2 and gives S_FALSE.
  return com_initialized++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  // Calls past zero are ignored.
  if (com_initialized > 0) --com_initialized;
}

// The arguments are ignored; only the once-per-process rule and the calling thread's
// initialisation are checked.
HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  if (com_initialized == 0) return CO_E_NOTINITIALIZED;
  std::lock_guard lock(security_mutex);
  if (security_set) return RPC_E_TOO_LATE;
  security_set = true;
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* server_info, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (server_info) return E_INVALIDARG;
  if (com_initialized == 0) return CO_E_NOTINITIALIZED;
  // Without CLSCTX_LOCAL_SERVER no server is reachable, so the class counts as not registered.
  if ((context & CLSCTX_LOCAL_SERVER) == 0) return REGDB_E_CLASSNOTREG;
  if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
  int fd = -1;
  // May start the server and wait up to the activation bound.
  const HRESULT connected = connect_class_object(clsid, fd);
  if (FAILED(connected)) return connected;
  std::shared_ptr<Channel> channel;
  // The first request on the connection asks for the class object; only its success yields a
  // proxy.
  const HRESULT result = open_channel(fd, connect_class_frame(clsid), channel);
  if (FAILED(result)) return result;
  *object = static_cast<IClassFactory*>(new ClassFactoryProxy(clsid, std::move(channel)));
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (outer) return CLASS_E_NOAGGREGATION;
  IClassFactory* factory = nullptr;
  // The factory's connection lasts only for this call; the created object has a connection of its
  // own, so releasing the factory does not end it.
  HRESULT result = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(result)) return result;
  result = factory->CreateInstance(nullptr, iid, object);
  factory->Release();
  return result;
}

HRESULT AdviseShutdown(IUnknown* server, IOPCShutdown* sink) {
  IOPCServer* opc_server = nullptr;
  if (!server || FAILED(server->QueryInterface(IID_IOPCServer, reinterpret_cast<void**>(&opc_server)))) {
    return E_INVALIDARG;
  }
  // Only this file's proxies are accepted; any other IOPCServer gives E_INVALIDARG. The sink stays
  // referenced by the proxy's channel after the QueryInterface reference is released.
  auto* proxy = dynamic_cast<ServerProxy*>(opc_server);
  if (proxy) proxy->advise_shutdown(sink);
  opc_server->Release();
  return proxy ? S_OK : E_INVALIDARG;
}

}  // namespace plat
