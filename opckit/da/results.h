/*
 * Result codes and tag quality values that the data access server writes into its answers,
 * together with the bits for a tag's access rights. The server compares requests and results
 * against these constants and never changes them at run time.
 */
#pragma once
// Result codes (HRESULT values as OPC defines them) and OPC qualities.
#include <cstdint>

#include "opckit/core/hresult.h"

using plat::E_ACCESSDENIED;
using plat::WORD;

// HRESULT_FROM_WIN32(ERROR_TIMEOUT): the request's deadline passed.
inline constexpr HRESULT E_TIMEDOUT = HRESULT_FROM_WIN32(1460);

// Each of these codes has its top bit set, so FAILED() is true for it and callers treat it as the
// item's error.
inline constexpr HRESULT OPC_E_BADTYPE = static_cast<HRESULT>(0xC0040004u);
inline constexpr HRESULT OPC_E_BADRIGHTS = static_cast<HRESULT>(0xC0040006u);
inline constexpr HRESULT OPC_E_UNKNOWNITEMID = static_cast<HRESULT>(0xC0040007u);
inline constexpr HRESULT OPC_E_INVALIDITEMID = static_cast<HRESULT>(0xC0040008u);
inline constexpr HRESULT OPC_E_INVALIDFILTER = static_cast<HRESULT>(0xC0040009u);
inline constexpr HRESULT OPC_E_UNKNOWNPATH = static_cast<HRESULT>(0xC004000Au);
inline constexpr HRESULT OPC_E_RANGE = static_cast<HRESULT>(0xC004000Bu);
inline constexpr HRESULT OPC_E_INVALID_PID = static_cast<HRESULT>(0xC0040203u);
// Kit codes with the XML-DA names E_READONLY, E_WRITEONLY, E_NOTSUPPORTED.
inline constexpr HRESULT OPC_E_READONLY = static_cast<HRESULT>(0xC0040100u);
inline constexpr HRESULT OPC_E_WRITEONLY = static_cast<HRESULT>(0xC0040101u);
inline constexpr HRESULT OPC_E_NOTSUPPORTED = static_cast<HRESULT>(0xC0040102u);
// The top bit is clear, so SUCCEEDED() is true: this code still counts as success.
inline constexpr HRESULT OPC_S_DATAQUEUEOVERFLOW = static_cast<HRESULT>(0x00040404u);

// Tag qualities. The two high bits give the status: 0x00 means bad, 0x40 uncertain and 0xC0 good.
// The lower bits refine that status.
inline constexpr WORD OPC_QUALITY_BAD = 0x00;
inline constexpr WORD OPC_QUALITY_CONFIG_ERROR = 0x04;
inline constexpr WORD OPC_QUALITY_NOT_CONNECTED = 0x08;
inline constexpr WORD OPC_QUALITY_DEVICE_FAILURE = 0x0C;
inline constexpr WORD OPC_QUALITY_SENSOR_FAILURE = 0x10;
inline constexpr WORD OPC_QUALITY_LAST_KNOWN = 0x14;
inline constexpr WORD OPC_QUALITY_COMM_FAILURE = 0x18;
inline constexpr WORD OPC_QUALITY_OUT_OF_SERVICE = 0x1C;
inline constexpr WORD OPC_QUALITY_WAITING_FOR_INITIAL_DATA = 0x20;
inline constexpr WORD OPC_QUALITY_UNCERTAIN = 0x40;
inline constexpr WORD OPC_QUALITY_LAST_USABLE = 0x44;
inline constexpr WORD OPC_QUALITY_SENSOR_CAL = 0x50;
inline constexpr WORD OPC_QUALITY_EGU_EXCEEDED = 0x54;
inline constexpr WORD OPC_QUALITY_SUB_NORMAL = 0x58;
inline constexpr WORD OPC_QUALITY_GOOD = 0xC0;
inline constexpr WORD OPC_QUALITY_LOCAL_OVERRIDE = 0xD8;
// A quality ANDed with this mask keeps only its status bits. For example, 0xD8 & 0xC0 = 0xC0,
// which equals OPC_QUALITY_GOOD, and 0x54 & 0xC0 = 0x40, which equals OPC_QUALITY_UNCERTAIN.
inline constexpr WORD OPC_QUALITY_MASK = 0xC0;

// Access rights of a tag.
inline constexpr DWORD OPC_READABLE = 1;
// Access rights are bit flags, and the server tests them with &. A tag whose rights are 3 is both
// readable and writeable.
inline constexpr DWORD OPC_WRITEABLE = 2;
