# shellcheck shell=bash
# What scripts/test and scripts/test-sanitizers share (sourced, not run).

# run_ctest ARGS...: ctest in the current build directory, in a network
# namespace of its own under CI=true; then the reasons of the skipped
# end-to-end tests, from CTest's log. Returns ctest's status.
run_ctest() {
  local ctest=(ctest) rc=0
  if [ "${CI:-}" = true ]; then
    ctest=("$ROOT/scripts/in-private-network" ctest)
  fi
  "${ctest[@]}" "$@" || rc=$?
  local log=Testing/Temporary/LastTest.log
  if [ -f "$log" ] && grep -q '^e2e skipped: ' "$log"; then
    echo "Skipped end-to-end tests (the file shows as Skipped above):"
    grep '^e2e skipped: ' "$log" | sed 's/^e2e skipped: /  /'
  fi
  return $rc
}
