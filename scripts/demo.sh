#!/usr/bin/env bash
# The demo: ostreld serving its bundled model on an unprivileged loopback
# port, logging to build/ostreld-demo.log, and the explorer connected to it.
# Quitting the explorer stops the server.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${OSTREL_DEMO_PORT:-10102}
addr="127.0.0.1:$port"
log=build/ostreld-demo.log
files=build/demo-files
mkdir -p "$files"
[ -f "$files/README.txt" ] || printf 'Files served by the ostreld demo through the MMS file services.\n' >"$files/README.txt"

build/ostreld -addr "$addr" -files "$files" 2>"$log" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT

# Wait until it listens (or has failed).
for _ in $(seq 1 50); do
  grep -q 'msg=serving' "$log" 2>/dev/null && break
  kill -0 "$server" 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done

if [ -x build/ostrel ] && [ -t 0 ] && [ -t 1 ]; then
  build/ostrel "$addr"
else
  echo "ostreld is serving on $addr (log: $log); press Ctrl-C to stop."
  wait "$server"
fi
