#pragma once
// Where the server finds its configuration files, and how numbers in them read.
#include <cstdint>

#include "opckit/core/cmnstring.h"

// The configuration folder: the machine's common application-data folder
// with "Kelvaring/PeldaOPC" below it. Computed once per process; a folder
// that fails the machine folder's checks ends the program with a message
// (see plat::checked_machine_folder).
SOCmnString getConfigFolder();

// The first existing file (not a folder) named `name` in the configuration
// folder, then in the working folder ("."); empty when neither has one.
SOCmnString findConfigFile(const SOCmnString& name);

// Joins a folder and a name with '/' (none when the folder ends with '/' or '\').
SOCmnString joinConfigPath(const SOCmnString& folder, const SOCmnString& name);

// An unsigned number with automatic base (decimal, "0x" hexadecimal, leading-zero
// octal), as the C library reads it; a magnitude beyond 32 bits saturates at
// 0xFFFFFFFF and a leading '-' negates modulo 2^32.
std::uint32_t readUnsigned32(const char* text);

// The TCP port: a signed number with automatic base, saturated to 32 bits,
// of which the low 16 bits are kept.
std::uint16_t readPort(const char* text);
