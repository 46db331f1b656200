# What the suite launches, read from the suite itself rather than kept by hand:
# runs the probe build of hardware_e2e (whose runners are copies of a probe that
# records its argv and environment, then exits 0) once per scenario, and reads
# the records back. Sourced by the bench scripts.
#
#   source bench/suite-launches.sh
#   record_suite_launches PROBE_SUITE SCRATCH_DIR [FILTER ARGS...]
#
# FILTER ARGS select scenarios as on the suite's command line (e.g. --skip NAME).
# Afterwards, one element per launch, in the order the suite makes them:
#   LAUNCH_LABELS    the scenario's name, with " #N" on its later launches
#   LAUNCH_RUNNERS   the runner's name
#   LAUNCH_SETTINGS  the scenario's settings for it, NAME=VALUE words joined by
#                    $'\x1f'; split them with: IFS=$'\x1f' read -r -a words <<<"$s"
# The GEMM launch's ZELK_PROFILE_OUTPUT points into SCRATCH_DIR.

record_suite_launches() {
  local probe=$1 scratch=$2
  shift 2
  if [[ ! -x $probe ]]; then
    echo "record_suite_launches: no probe build at $probe (build the target hardware_e2e_probe)" >&2
    return 1
  fi
  LAUNCH_LABELS=()
  LAUNCH_RUNNERS=()
  LAUNCH_SETTINGS=()
  local names
  mapfile -t names < <(env -i "$probe" --list "$@" | sed -n 's/: test$//p')
  local name records status record tag value launch settings
  for name in "${names[@]}"; do
    records=$scratch/records/$name
    mkdir -p "$records"
    # Exit status 1 is expected from the GEMM scenario, which finds no profile
    # after its (recorded) launch; 2 or a signal means the run itself failed.
    status=0
    env -i TMPDIR="$scratch" ZELK_PROBE_RECORD_DIR="$records" \
      "$probe" --exact "$name" --test-threads 1 --format terse >/dev/null || status=$?
    if ((status > 1)); then
      echo "record_suite_launches: $probe --exact $name ended with status $status" >&2
      return 1
    fi
    launch=0
    for record in "$records"/*.rec; do
      [[ -e $record ]] || continue
      launch=$((launch + 1))
      settings=()
      while IFS= read -r -d '' tag && IFS= read -r -d '' value; do
        # The scenario's settings: ZELK_ variables other than the probe's own.
        if [[ $tag == env && $value == ZELK_* && $value != ZELK_PROBE_* && $value != ZELK_TEST_* ]]; then
          settings+=("$value")
        fi
      done <"$record"
      local label=$name
      ((launch > 1)) && label+=" #$launch"
      local joined
      joined=$(IFS=$'\x1f'; printf '%s' "${settings[*]}")
      LAUNCH_LABELS+=("$label")
      LAUNCH_RUNNERS+=("$(basename "$record" .rec | cut -d- -f2-)")
      LAUNCH_SETTINGS+=("$joined")
    done
  done
  if ((${#LAUNCH_RUNNERS[@]} == 0)); then
    echo "record_suite_launches: $probe launched nothing" >&2
    return 1
  fi
}
