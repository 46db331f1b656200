#!/usr/bin/env bash
# Ends every process still running a program of this build tree once a test
# stage is over, and names what it found. The tests launch hostile runners on
# purpose (daemons, pid hoppers that ignore SIGTERM); one that escaped, say
# from a test that a time limit killed, would otherwise take a core from every
# stage after it. The tests themselves check that nothing escapes: this only
# keeps one escape from slowing the rest of the run.
set -uo pipefail
cd "$(dirname "$0")/.."
own_group=$(ps -o pgid= $$ | tr -d ' ')
# The command names (the kernel keeps 15 bytes) of the programs built here.
names=$(find build -type f -perm -u+x ! -name '*.so*' ! -name '*.sh' ! -name '*.py' -printf '%f\n' 2>/dev/null |
  cut -c1-15 | sort -u)

# pid, process group, command name and state of each process running one of them,
# ended ones waiting to be reaped included: a process that forks a copy of
# itself every few milliseconds and ends is gone before it can be looked up
# by pid, but its ended copies still show its group. One ps reads them all.
left() {
  ps -eo pid=,pgid=,comm=,stat= | awk 'NR == FNR { built[$0] = 1; next } ($3 in built) { print $1, $2, $3, $4 }' \
    <(printf '%s\n' "$names") -
}

# A process that forks a copy of itself every few milliseconds and ends may
# never be seen running, but its ended copies show its group: every group
# seen is ended, in rounds, until two rounds in a row show no new process.
seen=""
quiet=0
reported=0
for _ in $(seq 1 200); do
  found=$(left)
  fresh=$(awk '{ print $1 }' <<<"$found" | grep -vxF -f <(printf '%s\n' "$seen") || true)
  if [ -n "$seen" ] && [ -n "$fresh" ] || grep -q ' [^Z][^ ]*$' <<<"$found"; then
    if [ "$reported" -eq 0 ]; then
      echo "left running after the tests, now ended:" >&2
      awk '{ print "  " $3 }' <<<"$found" | sort -u >&2
      reported=1
    fi
  fi
  if [ -n "$seen" ] && [ -z "$fresh" ]; then
    quiet=$((quiet + 1))
    [ "$quiet" -ge 2 ] && exit 0
  else
    quiet=0
  fi
  seen=$(printf '%s\n%s\n' "$seen" "$(awk '{ print $1 }' <<<"$found")" | sed '/^$/d' | sort -u)
  [ -n "$seen" ] || seen=none
  while read -r pid group _; do
    [ -n "$pid" ] || continue
    if [ -n "$group" ] && [ "$group" != "$own_group" ]; then
      kill -KILL -- "-$group" 2>/dev/null
    else
      kill -KILL "$pid" 2>/dev/null
    fi
  done <<<"$found"
  sleep 0.05
done
echo "some could not be ended" >&2
