#!/bin/sh
# Registers the OPC server as the program (local server): runs
# "Ombrix.exe /regserver" from this script's own folder, whatever the
# caller's working folder is.
cd -- "$(dirname -- "$0")" || exit 1
exec ./Ombrix.exe /regserver
