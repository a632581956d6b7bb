#pragma once
// CommsUnit: the server's link to one balance. Each unit loads a private copy
// of its device type's scale library (a loaded library holds one session at a
// time), opens the session on its own thread, keeps an idle session alive with
// "WS" (and asks with "WS" too when error replies have followed each other
// for the idle wait), reopens a lost one, and runs at most one command at a time for the
// request path, handing every reply to a ResultSink.
//
//   CommsUnit unit("Scale1", "TCP IP", "/ip 10.0.0.5", "Qtavlink.dll", sink);
//   unit.start();
//   unit.sendCommand("W", tag, false);   // the reply reaches sink.handleResult
//
// The library is looked up by its bare name in the program folder; the copies
// live in "Comm_Dll" below it (mode 0700), named by the lower-case base name
// and the lowest number no other live unit of the process uses
// ("qtavlink_1.dll"), and are deleted with their unit.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "commlib/scale_api.h"
#include "opckit/core/cmnstring.h"
#include "opckit/core/hresult.h"
#include "opckit/core/object.h"
#include "opckit/core/sync.h"
#include "opckit/da/cmn_thread.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "server/result_sink.h"
#include "server/tag.h"

enum LayerState { UNIT_DISCONNECTED = 0, UNIT_IDLE = 1, UNIT_SENDING_RECEIVING = 2 };

class CommsUnit : public SOCmnThread {
 public:
  // The wait after which an idle session gets its keep-alive and a closed one
  // is reopened.
  static constexpr std::uint32_t kIdleWaitMs = 1000;
  static constexpr int kReplyBufferSize = 101;
  // sendCommand's answer when the unit runs another command.
  static constexpr HRESULT kBusy = 1;

  // `deviceName`, `port` and `modus` of the device, `libraryName` the bare
  // file name of its type's library ("Qtavlink.dll"; ".dll" is appended when
  // missing). Copies and loads the library; the session opens when the
  // thread starts.
  CommsUnit(const SOCmnString& deviceName, const SOCmnString& port, const SOCmnString& modus,
            const SOCmnString& libraryName, ResultSink& results, const std::string& programFolder = plat::program_dir(),
            std::uint32_t idleWaitMs = kIdleWaitMs);
  // Stops the thread, closes the session, unloads and deletes the copy.
  ~CommsUnit() override;

  // 1 when a session is open (already or now), 0 when the open failed.
  int open();
  // True when the library closed the session.
  bool close();

  // Offers a command for `requester`'s request: S_OK when it was taken (or
  // joins the same command running for another read), kBusy while another
  // command or a library call of the unit's own (an open, a keep-alive) runs
  // (it never waits for one; the sink's unitFreed reports the end of the
  // latter), E_FAIL when it cannot be sent (empty command, no session,
  // thread not running). An `exclusive` request, whose reply belongs to it
  // alone (a raw request, a command write), never joins and is never joined.
  //
  // Only one thread calls this. A taken command may finish, and its result
  // reach the sink, before this call returns: the caller marks its request
  // pending before calling and takes the mark back on kBusy or E_FAIL.
  HRESULT sendCommand(const SOCmnString& command, const SOCmnPointer<Tag>& requester, bool exclusive);

  bool isConnected() const;
  int isCmdActive() const { return m_cmdActive.load(); }
  // Sets the flag without waiting for a running library call.
  void setCmdActive(int value);
  LayerState getLayerState() const { return m_layerState.load(); }
  void setLayerState(LayerState state, bool takeLock);

  const SOCmnString& getDeviceName() const { return m_deviceName; }
  // The path of the loaded copy (the library's name when none was made).
  const SOCmnString& getLibraryPath() const { return m_libraryPath; }

 protected:
  void threadMain() override { work(); }

 private:
  void createAndLoadLibrary(const std::string& programFolder);
  void work();
  std::uint32_t nextWaitMs() const;
  void onWaitExpired();
  void sendKeepAlive();
  bool keepAliveAnswered();
  bool linkAnswers(const SOCmnString& command, std::string_view reply);
  void runCommand();
  // The session is gone: flags cleared, state UNIT_DISCONNECTED, handle -1.
  void markDisconnected();
  void clearReply();
  // The reply in the buffer, without its final CR.
  SOCmnString replyText() const;
  void traceExchange(const SOCmnString& command, const SOCmnString& reply, int result) const;
  void traceUnit(unsigned level, std::uint32_t group, const char* method, const char* fmt, ...) const
      __attribute__((format(printf, 5, 6)));

  const SOCmnString m_deviceName;
  const SOCmnString m_port;
  const SOCmnString m_modus;
  SOCmnString m_libraryPath;
  std::atomic<int> m_cmdActive{0};
  mutable SOCmnSync m_lock;
  bool m_opened = false;
  std::atomic<LayerState> m_layerState{UNIT_DISCONNECTED};
  const SOCmnString m_traceId;
  char m_replyBuffer[kReplyBufferSize] = {};
  int m_replyLength = 0;
  plat::DynLib m_module;
  int m_copyNumber = 0;  // 0: no copy made
  int m_handle = -1;
  // When the balance last answered (the open, or a reply that is no error reply).
  std::uint32_t m_lastAnswerMs = 0;
  // When the session was lost or an open was last tried: the reopen waits
  // one idle wait from then.
  std::uint32_t m_turnFromMs = 0;
  SOCmnString m_command;
  SOCmnPointer<Tag> m_requester;
  bool m_exclusive = false;  // the running command's reply is its requester's alone
  int m_sendEvent = -1;
  // The library's "_scale_open", "_scale_close" and "_scale_command".
  scale_open_fn m_scaleOpen = nullptr;
  scale_close_fn m_scaleClose = nullptr;
  scale_command_fn m_scaleCommand = nullptr;
  ResultSink& m_results;
  const std::uint32_t m_idleWaitMs;
};
