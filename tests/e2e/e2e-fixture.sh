#!/usr/bin/env bash
# ctest fixtures of the end-to-end tests: one test's leftovers removed, and its Wine session ended, even when it died; the lanes' sessions ended after the last test.
# Usage: e2e-fixture.sh cleanup NAME PREFIX | lanes-end. Needs VEXA_BUILD and VEXA_SOURCE.
set -uo pipefail
. "$(dirname "$0")/e2e-lib.sh"

# remove_service: no entry left, running or not (a leftover automatic-start
# service would start with every session).
remove_service() {
  local result
  result=$(tool_run svcprobe remove "$SERVICE" "$SVC_REMOVE_TIMEOUT_MS") || { echo "e2e-fixture: $result" >&2; return 1; }
  [ "$result" = "removed=none" ] || echo "e2e-fixture: removed a service entry a test left ($result)"
}

case "${1:-}" in
  cleanup)
    work=$(e2e_work_dir "$2")
    # A test that ran in a lane: the lane may already serve the next test,
    # which copies the lane's prefix anew after a killed one; nothing to do here.
    case "$(cat "$work/prefix" 2>/dev/null)" in "$VEXA_BUILD"/wine/lane_*) exit 0 ;; esac
    wine_use_prefix "$3"
    # The test's own cleanup ran to its end: nothing is left but, if it was
    # killed just then, its session (ended without a Wine launch).
    if [ -f "$work/cleaned" ]; then
      wine_stop_server
      exit 0
    fi
    # The killed test's session if it is still there, else one begun for this.
    wine_keep_server
    e2e_remove_leftovers "$work"
    status=0
    remove_service || status=1
    wine_stop_server
    exit "$status"
    ;;
  lanes-end)
    # Each lane's session ends; the next run's first test in the lane copies
    # its prefix anew.
    for prefix in "$VEXA_BUILD"/wine/lane_*; do
      [ -d "$prefix" ] || continue
      rm -f "$prefix.kept"
      export WINEPREFIX=$prefix
      wine_stop_server
    done
    exit 0
    ;;
  *)
    echo "usage: e2e-fixture.sh cleanup NAME PREFIX | lanes-end" >&2
    exit 2
    ;;
esac
