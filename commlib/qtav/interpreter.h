#pragma once
// Qtavlink's command interpreter: the engine entries open, close, command
// and read-back behind the exports, and the state the commands keep.
//
// protocol_command recognises a command by its key and runs it in three
// groups: the first (C, D;, DT, SD, SI;D/S, SS, ST, XC) before the
// identification and without a CR at the end of most replies; the second
// (BI, BK, BM, BS, DW, KB, MF, S, SC, SI) for any balance; the third
// (BC, CE, DG, DS, OB, T.., TP, US, W..) only for an identified balance,
// ED;I otherwise. A device error set by a handler of the second or third
// group replaces its reply by ED;F and the code.
//
// "XB" may come from a second thread while a command runs: it is recognised
// before anything of the command is touched, sets the abort flag and
// answers "XB" to its own caller only; the running command keeps its reply.
#include <array>
#include <string>

#include "commlib/context.h"
#include "commlib/timers.h"

namespace qtav {

inline constexpr int kMemoryFields = 10;
inline constexpr std::size_t kShortMemoryField = 19;
inline constexpr std::size_t kLongMemoryField = 99;

// The library version text of SI;D and the feature value of SI;S.
inline constexpr const char* kLibraryVersion = "4,0,7,1";
inline constexpr const char* kLibraryFeatures = "602";

// What the interpreter keeps between commands (one per library instance).
struct InterpreterState {
  std::array<std::string, kMemoryFields> short_fields;  // MF ..;F;n, at most 19 characters
  std::array<std::string, kMemoryFields> long_fields;   // MF ..;S;n, at most 99 characters
  commlib::LibraryClock clock;                           // ST
};

// The adjustment code of a position of "DAUI.LMSC.J" (BC) or of the number
// of OB; 0 when the position has none (also outside 0..11).
int adjustment_code(int position);

// The engine entries (see commlib/engine.h).
int protocol_open(commlib::Context& ctx, const char* port);
int protocol_close(commlib::Context& ctx);
// Commands and read-backs other than "XB" hold ctx.call_lock, as the open
// and close do (the session takes it for them).
int protocol_command(commlib::Context& ctx, char* command, int length);
int protocol_command_with_reply(commlib::Context& ctx, char* command, int length, char* buffer, int size);
int protocol_read_reply(commlib::Context& ctx, char* buffer, int size);

}  // namespace qtav
