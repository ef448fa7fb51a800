# Sourced by scripts/test.sh: runs a test run's steps side by side, each as soon as the steps it
# names have ended, and shows each step's output whole, with its time, when it ends.
#
#   steps_begin LOG_DIR
#   step NAME "what it checks" [NEEDED ...] [after AFTER ...] -- COMMAND [ARG ...]
#                                      (COMMAND may be a function)
#   steps_end                          waits for every step; prints a table of their times
#   steps_verdict                      "steps: N passed, M failed, K skipped"; fails if any did not pass
#
# A step starts once its NEEDED and AFTER steps, each one named before, have ended; it is skipped
# if a NEEDED step failed or was skipped. AFTER steps only come first, as one build after
# another: their outcome does not matter. Each step has a process group of its
# own, ended with the run if the run ends first.

steps_begin() {
  set -m # job control: a process group for each step
  step_logs=$1
  rm -rf "$step_logs"
  mkdir -p "$step_logs"
  step_names=()
  declare -gA step_pid=() step_what=()
  run_began=$EPOCHREALTIME
  steps_shell=$BASHPID
  trap steps_stop EXIT
}

step() {
  local name=$1 what=$2 needed=() after=() only_order=
  shift 2
  while [[ $1 != -- ]]; do
    if [[ $1 == after ]]; then
      only_order=1
    elif [[ ! -v step_pid[$1] ]]; then
      echo "step $name: no step $1 before it" >&2
      return 2
    elif [[ -n $only_order ]]; then
      after+=("$1")
    else
      needed+=("$1")
    fi
    shift
  done
  shift
  step_names+=("$name")
  step_what[$name]=$what
  (
    trap - EXIT
    for other in "${needed[@]}" "${after[@]}"; do
      # A step's status file is its last word: it is written once its log is complete.
      while [[ ! -e $step_logs/$other.status ]]; do sleep 0.2; done
    done
    for other in "${needed[@]}"; do
      if [[ $(<"$step_logs/$other.status") != passed ]]; then
        echo "skipped: $other did not pass" >"$step_logs/$name.log"
        echo "$EPOCHREALTIME" >"$step_logs/$name.began"
        echo "$EPOCHREALTIME" >"$step_logs/$name.ended"
        echo skipped >"$step_logs/$name.status"
        exit 0
      fi
    done
    echo "$EPOCHREALTIME" >"$step_logs/$name.began"
    echo "--- $name: started at $(steps_seconds "$run_began" "$EPOCHREALTIME") s"
    set +e
    (set -e; "$@") >"$step_logs/$name.log" 2>&1 </dev/null
    local status=$?
    echo "$EPOCHREALTIME" >"$step_logs/$name.ended"
    if [[ $status -eq 0 ]]; then echo passed; else echo failed; fi >"$step_logs/$name.status"
  ) &
  step_pid[$name]=$!
}

steps_seconds() { # from to: whole seconds between two $EPOCHREALTIME stamps
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", b - a + 0.5 }'
}

step_took() { # name
  steps_seconds "$(<"$step_logs/$1.began")" "$(<"$step_logs/$1.ended")"
}

steps_end() {
  local -A name_of=()
  local name pid
  for name in "${step_names[@]}"; do name_of[${step_pid[$name]}]=$name; done
  while ((${#name_of[@]} > 0)); do
    wait -n -p pid "${!name_of[@]}" || true
    name=${name_of[$pid]}
    unset "name_of[$pid]"
    echo "=== $name: ${step_what[$name]}"
    cat "$step_logs/$name.log"
    echo "=== $name: $(<"$step_logs/$name.status") in $(step_took "$name") s"
  done
  trap - EXIT
  echo "=== times (seconds from the start of the run)"
  printf '%-16s %8s %8s %8s  %s\n' step began ended took status
  for name in "${step_names[@]}"; do
    printf '%-16s %8s %8s %8s  %s\n' "$name" "$(steps_seconds "$run_began" "$(<"$step_logs/$name.began")")" \
      "$(steps_seconds "$run_began" "$(<"$step_logs/$name.ended")")" "$(step_took "$name")" \
      "$(<"$step_logs/$name.status")"
  done
  echo "whole run: $(steps_seconds "$run_began" "$EPOCHREALTIME") s"
}

steps_verdict() {
  local name passed=0 failed=0 skipped=0
  for name in "${step_names[@]}"; do
    case $(<"$step_logs/$name.status") in
      passed) passed=$((passed + 1)) ;;
      failed) failed=$((failed + 1)) ;;
      *) skipped=$((skipped + 1)) ;;
    esac
  done
  echo "steps: $passed passed, $failed failed, $skipped skipped"
  ((failed + skipped == 0))
}

steps_stop() { # the run ends early: every step still running ends with it
  # A step ended before it could drop the trap it was born with leaves this to the run.
  [[ $BASHPID == "$steps_shell" ]] || return 0
  local name
  for name in "${step_names[@]}"; do
    kill -TERM -- "-${step_pid[$name]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true # without the shell's notice of each job it ended
}
