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
declare -A seen=()
quiet=0
reported=0
for round in $(seq 1 200); do
  found=$(left)
  fresh=0
  running=0
  while read -r pid group _ state; do
    [ -n "$pid" ] || continue
    [ -n "${seen[$pid]:-}" ] || fresh=1
    seen[$pid]=1
    [[ $state == Z* ]] || running=1
    if [ -n "$group" ] && [ "$group" != "$own_group" ]; then
      kill -KILL -- "-$group" 2>/dev/null
    else
      kill -KILL "$pid" 2>/dev/null
    fi
  done <<<"$found"
  if [ "$reported" -eq 0 ] && { [ "$running" -eq 1 ] || { [ "$round" -gt 1 ] && [ "$fresh" -eq 1 ]; }; }; then
    echo "left running after the tests, now ended:" >&2
    awk '{ print "  " $3 }' <<<"$found" | sort -u >&2
    reported=1
  fi
  if [ "$round" -gt 1 ] && [ "$fresh" -eq 0 ]; then
    quiet=$((quiet + 1))
    [ "$quiet" -ge 2 ] && exit 0
  else
    quiet=0
  fi
  sleep 0.05
done
echo "some could not be ended" >&2
