#pragma once
// The registry store: our stand-in for the Windows registry, with the Win32
// registry calls our programs make. Each call returns its Windows error code
// (ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a missing key or value,
// ERROR_ACCESS_DENIED for a handle opened without the right, ...).
//
// The store lives below <machine>/registry/ (see machine.h): one folder per
// root ("HKEY_CLASSES_ROOT", "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"), a
// folder per key named as the key was written, and a file per value named
// '\' followed by the value name ('%' and '/' written as %25 and %2F); the
// default value (no name) is the file "\". A key name can hold no '\', so
// value files and sub-key folders never collide.
//
// - Key and value names are compared without regard to case and kept as
//   first written.
// - Key names are confined to their root: a path is split at '\' and a
//   component that is empty, "." or "..", holds a '/' or is longer than 255
//   bytes gives ERROR_INVALID_NAME (one trailing '\' is ignored); so does a
//   value name longer than 254 bytes once escaped.
// - Every change is made under one lock of the store (an flock, so it holds
//   between processes and threads), and values are written to a temporary
//   file that is renamed into place: a reader sees the old or the new value,
//   never a part. The lock lies in run/registry/, which only the store's
//   owner may enter: the owner's reads take it shared; other users, who may
//   only read, read without it and so can never hold off the owner's changes.
// - A value file that is damaged (foreign content, cut short) reads as
//   missing and is reported through the registry report (below); it never
//   fails the reader otherwise.
// - Keys are not volatile: the option REG_OPTION_VOLATILE (1) is ignored.
//   There is no security on keys; access rights are those of the handle.
// - HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM is kept by the store as
//   Windows keeps it: every open rewrites its values from the serial port
//   names of the machine (ports/COMn links whose device exists), one value
//   "\Device\Serial<n-1>" with the data "COMn" per port.
#include <functional>
#include <optional>
#include <string>

#include "platform/win_base.h"

namespace plat {

struct RegistryKey;
using HKEY = RegistryKey*;
using REGSAM = DWORD;

// The roots. Closing one is allowed and does nothing.
extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;

// Value types. The store keeps the bytes it is given for any type.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

// Access rights of a key handle.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr REGSAM KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;

// Options and dispositions of RegCreateKeyExA.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Opens `sub_key` below `key` ("" or null: the key itself) with `access`.
LONG RegOpenKeyExA(HKEY key, const char* sub_key, DWORD options, REGSAM access, HKEY* result);
// Opens `sub_key`, creating it and any missing key above it. `disposition`
// (may be null) tells whether it was created. Class and security are ignored.
LONG RegCreateKeyExA(HKEY key, const char* sub_key, DWORD reserved, const char* class_name, DWORD options,
                     REGSAM access, const void* security, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);

// Values; a null or empty name is the key's default value. Needs
// KEY_SET_VALUE or KEY_QUERY_VALUE. A query with `data` null tells the size
// only; a buffer too small gives ERROR_MORE_DATA with the size needed.
LONG RegSetValueExA(HKEY key, const char* value_name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegQueryValueExA(HKEY key, const char* value_name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LONG RegDeleteValueA(HKEY key, const char* value_name);

// Enumeration by index (sub-keys and values in name order) until
// ERROR_NO_MORE_ITEMS. Name sizes are in characters: in, the buffer's size;
// out, the name's length without its terminating zero. A buffer too small
// gives ERROR_MORE_DATA. No key has a class: its size comes back as 0.
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved, char* class_name,
                   DWORD* class_size, FILETIME* last_write);
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* data_size);
// Counts and longest names and data of a key; every output may be null.
LONG RegQueryInfoKeyA(HKEY key, char* class_name, DWORD* class_size, DWORD* reserved, DWORD* sub_keys,
                      DWORD* max_sub_key_length, DWORD* max_class_length, DWORD* values,
                      DWORD* max_value_name_length, DWORD* max_value_length, DWORD* security_size,
                      FILETIME* last_write);

// Deletes `sub_key`, which must have no sub-keys (ERROR_ACCESS_DENIED otherwise).
LONG RegDeleteKeyA(HKEY key, const char* sub_key);
// Deletes `sub_key` with everything below it; with a null or empty
// `sub_key`, the values and sub-keys of `key` itself. Needs DELETE,
// KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE on `key`.
LONG RegDeleteTreeA(HKEY key, const char* sub_key);

// The text of the REG_SZ or REG_EXPAND_SZ value `value_name` (null: the
// default value) of `sub_key` below `key`, up to its first zero; none when
// the key or the value is missing or of another type.
std::optional<std::string> query_text_value(HKEY key, const char* sub_key, const char* value_name);

// Where the store reports damaged value files (one text per file found);
// by default a line on standard error. Null restores the default.
void set_registry_report(std::function<void(const std::string&)> report);

}  // namespace plat
