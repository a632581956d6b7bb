#pragma once
// A small stand-in engine for the libraries whose real engine is not built
// yet, and for the framework's own tests. It opens any port but "NONE",
// serves PO, PC and XB like the real engines, and answers a few test-only
// commands that show the framework at work:
//   ZE;<text>       echo of field 1 read as a string (quoted, escapes)
//   ZS              the settings: speed;address;attempts;zero bytes;priority;
//                   naked;tcp;host;port;line speed
//   ZL;<n>          a reply of the echo, ';' and n letters x (bounded)
//   ZN;<number>;<d> field 1 as a balance number, shown with d decimals
//   ZA;<letter>     position of field 1 in the letter set "RW"
//   ZF              1 when Fendrel is loaded, then its bitmap path
// Everything else answers EF;U;<c>. Replies end with CR (PO, PC, XB without).
#include <atomic>

#include "commlib/context.h"

namespace commlib::test_engine {

struct State : ContextExtension {
  int line_speed = 0;
  std::atomic<bool> abort{false};  // set by XB, possibly from another thread
};

extern const EngineTable kTable;

}  // namespace commlib::test_engine
