#!/usr/bin/env bash
# End to end: Vexaclkd.exe run from a console with each kind of argument: console bytes, exit code, service entry, event source, log reset.
set -uo pipefail
. "$(dirname "$0")/e2e-lib.sh"
e2e_init command_line

dir=$(install_dir app)
cwd="$E2E_WORK/console"
mkdir -p "$cwd"
# A log in the working directory is not the executable's: no run may touch it.
crlf 'not ours\n' >"$cwd/Satae.dat"

installed='\n\nService Installed Sucessfully\n'
install_error='\n\nError Installing Service\n'
removed='\n\nService UnInstalled Sucessfully\n'
remove_error='\n\nError UnInstalling Service\n'

# The event source: "ours" when it names this executable as -i registers it.
source_state() {
  local found
  found=$(event_source)
  if [ "$found" = none ]; then
    echo none
  elif [ "$found" = "$(source_of "$(wine_path "$dir/Vexaclkd.exe")")" ]; then
    echo ours
  else
    printf 'other: %s\n' "$found"
  fi
}

# In order, each row on the service entry the rows before it left:
# label | arguments (a bash word list) | console text | exit code | service state after | event source after
# A failed "-i" or "-d" ends with 1, every other run with 0.
rows=(
  # Without the service manager, Wine's dispatcher gives up after about 10 s.
  "no argument|||0|none|none"
  "-I upper case|-I||0|none|none"
  "/i slash form|/i||0|none|none"
  "-x unknown|-x||0|none|none"
  "empty argument|\"\"||0|none|none"
  "-d when absent|-d|$remove_error|1|none|none"
  "--package-remove when absent|--package-remove||0|none|none"
  "-i with extra arguments|-i extra args|$installed|0|$SVC_STOPPED|ours"
  "-i twice|-i|$install_error|1|$SVC_STOPPED|ours"
  "-D upper case leaves the entry|-D||0|$SVC_STOPPED|ours"
  "-d extra arguments ignored|-d -i|$removed|0|none|none"
  "-d again|-d|$remove_error|1|none|none"
  "-i after removal|-i|$installed|0|$SVC_STOPPED|ours"
  "-d after install|-d|$removed|0|none|none"
  "-i once more|-i|$installed|0|$SVC_STOPPED|ours"
  "--package-remove deletes the entry|--package-remove||0|none|none"
)

for row in "${rows[@]}"; do
  IFS='|' read -r label words console code state source <<<"$row"
  eval "args=($words)"
  crlf 'stale line\n' >"$dir/Satae.dat"
  run_exe "$dir/Vexaclkd.exe" "$cwd" "${args[@]}"
  stdout=$(exact_bytes "$E2E_WORK/stdout")
  expect_eq "$label: console bytes" "$stdout" "$(crlf_exact "$console")"
  expect_eq "$label: exit code" "$RUN_RC" "$code"
  expect "$label: log beside the executable deleted" test ! -e "$dir/Satae.dat"
  expect_eq "$label: service entry" "$(svc_state)" "$state"
  expect_eq "$label: event source" "$(source_state)" "$source"
  printf '%-36s args=%-18s rc=%s entry=%-4s stdout=%q\n' "$label" "$words" "$RUN_RC" "$(svc_state)" "${stdout%|}"
done

expect_eq "working directory's file untouched" "$(exact_bytes "$cwd/Satae.dat")" "$(crlf_exact 'not ours\n')"

e2e_finish
