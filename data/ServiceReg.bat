#!/bin/sh
# Registers the OPC server as the service: runs "OmbrixService.exe /regserver"
# from this script's own folder, whatever the caller's working folder is.
cd -- "$(dirname -- "$0")" || exit 1
exec ./OmbrixService.exe /regserver
