#pragma once
// The server's registration with the service manager and in the registry:
// the service "KelvaringPeldaOPCDriver" (created, switched to automatic
// start, stopped, deleted) and the class's LocalServer32 entry.
#include <cstdint>

#include "opckit/core/cmnstring.h"
#include "platform/registry.h"
#include "platform/service.h"

// How long stopService waits for a service to leave SERVICE_STOP_PENDING,
// and how often it asks.
inline constexpr std::uint32_t kStopServiceWaitMs = 30000;
inline constexpr std::uint32_t kStopServicePollMs = 100;

// Creates the service `serviceName` running this program (demand start,
// depending on "RPCSS", local system account). When it exists already with
// our display name, stops it and makes it start automatically; when that
// change fails, a service that was running is started again, and standard
// error tells of the failure. A service of another display name is left
// alone (false).
bool installService(const SOCmnString& serviceName);
// Stops and deletes the service; false when it cannot be opened or deleted.
bool removeService(const SOCmnString& serviceName);
// Asks the service to stop and waits while it reports SERVICE_STOP_PENDING
// (at most kStopServiceWaitMs); true when it was running and took the stop.
bool stopService(plat::SC_HANDLE service);

// Sets the default value of HKCR\CLSID\{...}\LocalServer32 to this program's
// path in double quotes; the key must exist (the kit's registration makes it).
bool registerLocalServer32();
// Sets one value of an existing key below HKEY_CLASSES_ROOT; creates no key.
bool writeClassesRootValue(const SOCmnString& subKey, const char* valueName, plat::DWORD type, const void* data,
                           plat::DWORD size);

// This program's full path in double quotes, as services and LocalServer32 name it.
SOCmnString quotedProgramPath();
