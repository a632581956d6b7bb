#pragma once
// The class that the COM tests register, serve and connect to.
#include "platform/com.h"

namespace comtest {

inline const plat::CLSID kClsid = {0x6B1D0C2A, 0x7E3F, 0x4A59, {0x9C, 0x84, 0x2F, 0x0E, 0x5D, 0x7A, 0x1B, 0x36}};
inline constexpr char kProgId[] = "Pelda.ComTest.DA.1";
inline constexpr char kIndependentProgId[] = "Pelda.ComTest.DA";
inline constexpr char kDescription[] = "Pelda COM test server";
inline constexpr char kVendor[] = "Kelvaring";
inline constexpr char kServiceName[] = "PeldaComTest";
inline constexpr plat::WORD kMajor = 1;
inline constexpr plat::WORD kMinor = 0x0501;
inline constexpr plat::WORD kBuild = 485;

}  // namespace comtest
