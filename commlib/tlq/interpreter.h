#pragma once
// Tlqlink's command interpreter: the small command set of a TLQ balance.
//
//   PO, PC                    protocol file (no CR)
//   SD;R  SI;D  SI;S  ST;W|R  first group, answered without CR (SI with CR)
//   KB  BK  BS  SI;M|N        served whether or not the balance is online
//   W  WS  WT  T  TS          weight and tare; "ED;I" until a probe saw a
//                             stable line
#include "commlib/context.h"

namespace tlq {

// Runs one command (`length` bytes ending with CR, NUL behind) and leaves
// the reply in the kept reply; returns its length.
int protocol_command(commlib::Context& ctx, char* bytes, int length);
// Runs one command and copies its reply into `buffer` of `size` bytes
// before any other thread's command can run: the reply length, or -size
// when it does not fit. A caller whose command runs while another thread
// sends "XB" (an ordinary command here) gets its own reply.
int protocol_command_with_reply(commlib::Context& ctx, char* bytes, int length, char* buffer, int size);

}  // namespace tlq
