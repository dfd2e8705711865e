#!/usr/bin/env bash
# End to end: the events the service reports to the Application log (start, steps, refused presses, stop), and a stuck latch's repeats folded into one event a window.
set -uo pipefail
. "$(dirname "$0")/e2e-lib.sh"
e2e_init event_reports

params='SYSTEM\CurrentControlSet\Services\Vexaclkd\Parameters'   # under HKLM
readonly REPEATS_REPORTED=3      # reports of one ID within a window; the rest are counted
readonly REPEAT_WINDOW_S=60      # from the first report of the ID
readonly STUCK_PRESS_GAP_MS=50   # a latch set again this soon after the service clears it stays set for every poll
readonly STUCK_PRESSES=10        # presses per request while the latch is held

dir=$(install_dir app)
board board 2
run_exe "$dir/Vexaclkd.exe" "$dir" -i
probe reg-set "$params" MinFrequencyKHz dword 100000 >/dev/null
probe reg-set "$params" MaxFrequencyKHz dword 100100 >/dev/null

# --- one of each: start, a step each way, a press refused at each limit, stop --

# Each press once the previous one is on the activity log, so that the
# reports come in a known order.
lines=0
press() {
  board press "$1"
  lines=$((lines + 1))
  expect "$1 press $lines: logged" wait_log_lines "$dir" "$lines" 10
}

mark=$(event_mark)
svc_start
expect "running" svc_wait "$SVC_RUNNING" 15
lines=1
expect "start logged" wait_log_lines "$dir" 1 10
press up     # 100.000 -> 100.100, onto the maximum
press up     # 100.200: above the maximum
press down   # 100.100 -> 100.000, onto the minimum
press down   # 99.900: below the minimum
svc_stop
expect "stopped" svc_wait "$SVC_STOPPED" 15
expect_eq "clean stop" "$(svc_fields WIN32_EXIT_CODE SERVICE_EXIT_CODE)" 0/0
expect_eq "activity log" "$(exact_bytes "$dir/Satae.dat")" "$(crlf_exact 'Current CPU Freq is 100.000
Now Current CPU Freq is 100.100
Press ignored: CPU Freq out of range!!
Now Current CPU Freq is 100.000
Press ignored: CPU Freq out of range!!
')"
expect_eq "events of a run with limits" "$(event_records "$mark")" \
"information|100|informational|2|100.000|100000|100100|off|none
information|300|informational|100.000|100.100|up
warning|302|warning|100.100|100.200|100100
information|300|informational|100.100|100.000|down
warning|303|warning|100.000|99.900|100000
information|101|informational|100.000"

# --- a stuck latch -------------------------------------------------------------

# The up latch set again every STUCK_PRESS_GAP_MS, so that every poll finds it
# set, until the first step is more than a window old and four more steps have
# come: the window's reports, its repeats counted in one event, then the next
# window's first reports and its own count at the stop.
probe reg-delete-value "$params" MinFrequencyKHz >/dev/null
probe reg-delete-value "$params" MaxFrequencyKHz >/dev/null

# log_lines: the activity log's lines now.
log_lines() {
  local -a text=()
  mapfile -t text <"$dir/Satae.dat" 2>/dev/null
  printf '%s\n' "${#text[@]}"
}
# hold_up_until TEST...: the up latch held until TEST succeeds; false when
# the service stops stepping for REPEAT_WINDOW_S.
hold_up_until() {
  local seen last_change=$SECONDS count
  seen=$(log_lines)
  until "$@"; do
    board press up "$STUCK_PRESSES" "$STUCK_PRESS_GAP_MS" >/dev/null
    count=$(log_lines)
    [ "$count" = "$seen" ] || { seen=$count; last_change=$SECONDS; }
    [ $((SECONDS - last_change)) -lt "$REPEAT_WINDOW_S" ] || return 1
  done
}
held_since() { [ $((SECONDS - $1)) -gt "$2" ]; }
lines_at_least() { [ "$(log_lines)" -ge "$1" ]; }

mark=$(event_mark)
svc_start
expect "stuck latch: running" svc_wait "$SVC_RUNNING" 15
expect "stuck latch: start logged" wait_log_lines "$dir" 1 10
expect "stuck latch: a first step" hold_up_until lines_at_least 2
first_step=$SECONDS
# A second over the window: the step's report comes a moment after its line,
# and SECONDS counts whole seconds.
expect "stuck latch: held a window" hold_up_until held_since "$first_step" "$((REPEAT_WINDOW_S + 1))"
expect "stuck latch: four steps into the next window" hold_up_until lines_at_least "$(($(log_lines) + 4))"
svc_stop
expect "stuck latch: stopped" svc_wait "$SVC_STOPPED" 15

# The reports expected from the activity log's steps, with the counts and
# seconds that the service's events 900 give.
mapfile -t steps < <(tr -d '\r' <"$dir/Satae.dat" | sed -n 's/^Now Current CPU Freq is //p')
records=$(event_records "$mark")
mapfile -t folded < <(grep '^information|900|informational|[0-9][0-9]*|300|' <<<"$records")
expect_eq "stuck latch: one event 900 for each window" "${#folded[@]}" 2
expected="information|100|informational|2|100.000|0|0|off|none"
from=100.000
step=0
folded_steps=0
for fold in "${folded[@]}"; do
  IFS='|' read -r _ _ _ count _ seconds <<<"$fold"
  expect "stuck latch: repeats folded within the window ($seconds s)" test "$seconds" -lt "$REPEAT_WINDOW_S"
  folded_steps=$((folded_steps + count))
  # The window's first steps reported, the rest folded; a count beyond the
  # steps logged shows in the sum below.
  for ((i = 0; i < REPEATS_REPORTED + count && step < ${#steps[@]}; i++)); do
    [ "$i" -ge "$REPEATS_REPORTED" ] || expected+=$'\n'"information|300|informational|$from|${steps[step]}|up"
    from=${steps[step]}
    step=$((step + 1))
  done
  expected+=$'\n'"$fold"
done
expected+=$'\n'"information|101|informational|$from"
reported=$(grep -c '^information|300|' <<<"$records")
expect_eq "stuck latch: steps reported and folded = steps logged" "$((reported + folded_steps))" "${#steps[@]}"
expect_eq "stuck latch: events" "$records" "$expected"
printf 'stuck latch: %d steps logged, %d reported, folded: %s\n' "${#steps[@]}" "$reported" "${folded[*]}"

run_exe "$dir/Vexaclkd.exe" "$dir" -d
e2e_finish
