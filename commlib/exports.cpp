// The seven exports of a scale library. This file is compiled into each
// library (not into the framework archive), so each loaded copy has its own
// single context, built from the library's definition on first use.
#include "commlib/scale_api.h"
#include "commlib/session.h"

namespace {

commlib::Context& instance() {
  static commlib::Context context(commlib::library_definition());
  return context;
}

// No exception ever leaves an export.
template <typename Body>
int guarded(Body body) noexcept {
  try {
    return body();
  } catch (...) {
    return SCALE_ERR_FAULT;
  }
}

}  // namespace

SCALE_EXPORT int _scale_open(const char* port, const char* modus) {
  return guarded([&] { return commlib::session_open(instance(), port, modus); });
}

SCALE_EXPORT int _scale_close(int /*handle*/) {
  return guarded([&] { return commlib::session_close(instance()); });
}

SCALE_EXPORT int _scale_write(int /*handle*/, const char* command, int length) {
  return guarded([&] { return commlib::session_write(instance(), command, length); });
}

SCALE_EXPORT int _scale_read(int /*handle*/, char* buffer, int size) {
  return guarded([&] { return commlib::session_read(instance(), buffer, size); });
}

SCALE_EXPORT int _scale_command(int /*handle*/, const char* command, int length, char* reply,
                                int reply_size, int* reply_length) {
  try {
    return commlib::session_command(instance(), command, length, reply, reply_size, reply_length);
  } catch (...) {
    if (reply && reply_length && reply_size >= 1) {
      *reply_length = 0;
      reply[0] = '\0';
    }
    return SCALE_ERR_FAULT;
  }
}

SCALE_EXPORT int _scale_pid(int caller_id) {
  return guarded([&] { return commlib::session_pid(instance(), caller_id); });
}

SCALE_EXPORT int _scale_open_pid() {
  return guarded([&] { return commlib::session_open_pid(instance()); });
}
