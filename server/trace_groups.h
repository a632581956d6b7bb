#pragma once
// The server's four trace groups (the kit's user groups) and a shorthand for
// its configuration warnings.
#include <cstdint>

#include "opckit/core/trace.h"

inline constexpr std::uint32_t TG_SND = SOCMNTRACE_G_USER1;  // "SND": communication units
inline constexpr std::uint32_t TG_RCV = SOCMNTRACE_G_USER2;  // "RCV"
inline constexpr std::uint32_t TG_CFG = SOCMNTRACE_G_USER3;  // "CFG": configuration
inline constexpr std::uint32_t TG_MSC = SOCMNTRACE_G_USER4;  // "MSC": tags, requests and results

// A warning of the configuration group.
#define CFG_WARNING(sourceId, ...) SOCmnTrace::instance().trace(SOCMNTRACE_L_WRN, TG_CFG, sourceId, __VA_ARGS__)
