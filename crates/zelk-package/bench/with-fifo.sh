#!/usr/bin/env bash
# Runs COMMAND with its standard input a FIFO that `cat FILE` fills. The script
# ends by exec'ing into COMMAND, so /usr/bin/time, which waits for the process
# it started, times COMMAND and not the writer.
#
#   with-fifo.sh FILE COMMAND [ARGS...]
set -euo pipefail
file=$1
shift
fifo="$(mktemp -u "${TMPDIR:-/tmp}/zelk-fifo-XXXXXX")"
mkfifo "$fifo"
cat "$file" >"$fifo" &
exec <"$fifo"
rm -f "$fifo"
exec "$@"
