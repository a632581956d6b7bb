#pragma once
// The bodies of the seven exports, on a given context. commlib/exports.cpp
// binds them to the library instance's single context; tests call them on
// contexts of their own.
#include "commlib/context.h"

namespace commlib {

// Longest command taken from a caller; longer ones are cut.
inline constexpr int kMaxCommand = 1498;

// Parses the parameter string, hands the configured speed to the engine, sets
// the priority class, checks the owner, opens the engine, records owner and
// handle and loads Fendrel on success; the kept reply becomes OPENSTAT<r>.
int session_open(Context& ctx, const char* port, const char* modus);
// Closes the engine; no session, no owner, Fendrel unloaded. Returns 0.
int session_close(Context& ctx);
// Runs the command (cut to kMaxCommand bytes, CR appended) and returns
// `length` as given; a negative length runs nothing.
int session_write(Context& ctx, const char* command, int length);
// The engine's read-back: the reply length, or -size when it does not fit.
int session_read(Context& ctx, char* buffer, int size);
// write and read in one: returns the reply length (its CR counted), r <= 0
// from the write, or -reply_size when the reply and its NUL do not fit;
// a NUL is written behind the reply. Null pointers or reply_size < 1: -1
// and nothing written.
int session_command(Context& ctx, const char* command, int length, char* reply, int reply_size,
                    int* reply_length);
int session_pid(Context& ctx, int caller_id);
int session_open_pid(const Context& ctx);

// Read-back bodies for the engines' read_reply entry: copy the kept reply
// (its length, or -size after copying size bytes when it does not fit);
// read_back_logged first writes the reply comment of the protocol log.
int read_back(Context& ctx, char* buffer, int size);
int read_back_logged(Context& ctx, char* buffer, int size);

}  // namespace commlib
