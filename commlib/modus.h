#pragma once
// The parameter string ("modus") of _scale_open: switches such as
// "/b 19200 /r 5 /ip 10.0.0.5 /pt 0x5432".
//
// Tokens are split at blanks, commas, tabs, LF and CR. A token that begins
// with '/' or '-' and has two characters or more is a switch: its key is the
// second character in upper case, or the second and third when the third is
// a letter (/ip -> IP, /Naked -> NA). The next other token is its value. A
// bad value ends the parse; the switches read before it stay applied.
// Switch values persist in the context from one open to the next.
namespace commlib {

struct Context;

// Parameter strings are worked on in a copy of this many characters.
inline constexpr int kMaxModus = 107;

// Applies the switches to ctx.settings, then "SRVCOM.INI"'s speed. Returns
// the number of switches, negated after a bad value.
int parse_modus(Context& ctx, const char* modus);

// The TCP setters the switches IP and PT use: a host must be a dotted IPv4
// address or a host name (it is resolved when the link opens); a port at
// most 65535. TCP mode is selected by any IP switch, also a bad one.
bool set_tcp_host(Context& ctx, const char* host);
bool set_tcp_port(Context& ctx, unsigned long port);

}  // namespace commlib
