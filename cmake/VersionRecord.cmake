# Version records: every deliverable carries its version (file version,
# product version, description, product name) in an ELF note written at build
# time, which the wizard's version list reads from the file as data.
#
# The note lies in the section ".note.pelda.version": owner "Pelda", type 1,
# its descriptor the texts "FileVersion", <file version>, "ProductVersion",
# <product version>, "FileDescription", <description>, "ProductName",
# <product name>, each ending with a NUL byte (wizard/version_record.h reads it).

# The record of each deliverable: file version, product version, description,
# product name.
set(PELDA_VERSION_RECORD_qtavlink "4.0.7.1" "4.0.7.1"
    "Qtavlink qTAV scale communication library" "Kelvaring Pelda OPC QTAV Server")
set(PELDA_VERSION_RECORD_tlqlink "3.6.2.4" "3.6.2.4"
    "Tlqlink TLQ scale communication library" "Kelvaring Pelda OPC QTAV Server")
set(PELDA_VERSION_RECORD_server "1.5.1.485" "1.5.1.485"
    "Kelvaring QTAV OPC Server" "Kelvaring QTAV OPC Server")
set(PELDA_VERSION_RECORD_wizard "1.2.3.666" "1.2.3.666"
    "Pelda OPC QTAV Server Configuration" "Kelvaring Pelda OPC QTAV Server")

# Gives `target` the version record of `deliverable` (qtavlink, tlqlink,
# server or wizard):
#   pelda_version_record(target deliverable)
function(pelda_version_record target deliverable)
  if(NOT DEFINED PELDA_VERSION_RECORD_${deliverable})
    message(FATAL_ERROR "pelda_version_record: no record for '${deliverable}'")
  endif()
  set(keys FileVersion ProductVersion FileDescription ProductName)
  set(hex "")
  foreach(index RANGE 3)
    list(GET keys ${index} key)
    list(GET PELDA_VERSION_RECORD_${deliverable} ${index} value)
    string(HEX "${key}" key_hex)
    string(HEX "${value}" value_hex)
    string(APPEND hex "${key_hex}00${value_hex}00")
  endforeach()
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE ",$" "" bytes "${bytes}")
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${target}_version_record.cpp)
  file(CONFIGURE OUTPUT ${source} @ONLY CONTENT [=[
// The version record of this deliverable (written by pelda_version_record).
asm(R"(
  .pushsection .note.pelda.version, "a", %note
  .balign 4
  .long 2f - 1f
  .long 4f - 3f
  .long 1
1:.asciz "Pelda"
2:.balign 4
3:.byte @bytes@
4:.balign 4
  .popsection
)");
]=])
  target_sources(${target} PRIVATE ${source})
endfunction()
