/*
 * Serves a scripted OPC server class object on the local object-call layer from a background
 * thread, and registers classes below HKEY_CLASSES_ROOT for the tests. The constructor registers
 * the class socket with listen_class and starts Run only if that succeeds. Run polls the listening
 * socket and every connection, accepts new clients and hands readable connections to Receive.
 * Receive feeds the bytes into the connection's FrameReader and sends Answer's reply for each
 * complete frame, which picks the scripted HRESULT or status by request kind. m_stop, m_made and
 * m_open are atomics shared with the test thread; the destructor joins Run before it removes the
 * class socket.
 */
#include "wizard/tests/scripted_opc_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "wizard/registry_key.h"

namespace wiztest {

using namespace plat;
using namespace plat::objcall;

// Return codes are not checked, so a ProgId or CLSID key that is already missing is no failure.
void RemoveClassRegistration(const std::string& progId, const CLSID& clsid) {
  RegDeleteTreeA(HKEY_CLASSES_ROOT, progId.c_str());
  RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + guid_to_string(clsid)).c_str());
}

// The class GUID text goes into the default value (empty name) of the ProgId's CLSID subkey.
void RegisterProgId(const std::string& progId, const CLSID& clsid) {
  RegKey key(HKEY_CLASSES_ROOT, progId + "\\CLSID");
  EXPECT_TRUE(key.Create() && key.SetText("", guid_to_string(clsid)));
}

void RegisterLocalServer(const CLSID& clsid, const std::string& commandLine) {
  RegKey key(HKEY_CLASSES_ROOT, "CLSID\\" + guid_to_string(clsid) + "\\LocalServer32");
  EXPECT_TRUE(key.Create() && key.SetText("", commandLine));
}

struct ScriptedOpcServer::Connection {
  explicit Connection(int descriptor) : fd(descriptor) {}
  // A connection closes its descriptor when Run erases it or when Run's vector is destroyed on
  // return.
  ~Connection() { ::close(fd); }
  const int fd;
  FrameReader input;
};

ScriptedOpcServer::ScriptedOpcServer(const CLSID& clsid, OpcServerScript script)
    : m_clsid(clsid), m_script(std::move(script)) {
  // Without the class socket no thread is started, and the destructor finds nothing to join.
  if (listen_class(m_clsid, m_listenFd) != S_OK) return;
  m_thread = std::thread([this] { Run(); });
}

ScriptedOpcServer::~ScriptedOpcServer() {
  // Run checks m_stop at least every 20 ms poll timeout, but a GetStatus delay in progress also
  // holds up the join.
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
  if (m_listenFd < 0) return;
  remove_class_socket(m_clsid);
  ::close(m_listenFd);
}

void ScriptedOpcServer::Run() {
  std::vector<std::unique_ptr<Connection>> connections;
  while (!m_stop) {
    std::vector<pollfd> fds{{m_listenFd, POLLIN, 0}};
    for (const auto& connection : connections) fds.push_back({connection->fd, POLLIN, 0});
    // A timeout or poll error starts the next round, which rechecks m_stop; fds[0] is the listener
    // and fds[i] belongs to connections[i - 1].
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    // The walk goes backwards so an erase does not shift entries still to be visited.
    for (std::size_t i = connections.size(); i > 0; --i) {
      if (fds[i].revents != 0 && !Receive(*connections[i - 1])) {
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
        --m_open;
      }
    }
    if (fds[0].revents == 0) continue;
    const int fd = accept_client(m_listenFd);
    if (fd < 0) continue;
    connections.push_back(std::make_unique<Connection>(fd));
    ++m_made;
    ++m_open;
  }
  // Connections still open when the loop ends are destroyed with the vector, so they are taken off
  // m_open here.
  m_open -= static_cast<int>(connections.size());
}

bool ScriptedOpcServer::Receive(Connection& connection) {
  char buffer[4096];
  const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
  // An interrupted or empty non-blocking read keeps the connection; any other error ends it, and
  // so does 0, the peer having closed.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  connection.input.append(buffer, static_cast<std::size_t>(n));
  Frame request;
  FrameReader::Next next;
  while ((next = connection.input.next(request)) == FrameReader::Next::Frame) {
    if (!send_frame(connection.fd, Answer(request))) return false;
  }
  // More means a partial frame waits for further bytes; any other result of next ends the
  // connection.
  return next == FrameReader::Next::More;
}

Frame ScriptedOpcServer::Answer(const Frame& request) const {
  CLSID clsid{};
  IID iid{};
  if (read_create_instance(request, clsid, iid)) return result_frame(m_script.createInstance);
  if (read_query_interface(request, iid)) {
    const auto answer = m_script.queryInterface.find(guid_to_string(iid));
    // An interface the script does not name answers S_OK.
    return result_frame(answer == m_script.queryInterface.end() ? S_OK : answer->second);
  }
  if (read_get_status(request)) {
    // The delay runs on the single server thread, so it also holds up the answers on every other
    // connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(m_script.getStatusDelayMs));
    return status_frame(m_script.getStatus, m_script.status);
  }
  return result_frame(S_OK);  // ConnectClass, LockServer
}

}  // namespace wiztest
