#!/usr/bin/env bash
# End to end: the MSI package under Wine's msiexec: install without Kpx.dll, the entry and the event source as "-i" makes them, a start with the simulators, upgrade of a stopped service, no downgrade, uninstall, an administrator's start type kept, a failed install rolled back.
set -uo pipefail
. "$(dirname "$0")/e2e-lib.sh"
e2e_init msi_package

. "$(dirname "$0")/msi-lib.sh"
readonly OLDER_VERSION=0.9.0
readonly DECOY=VexaDecoy

# An older package of the same family around a build marked as older, made
# the way the build makes the product's.
older="$E2E_WORK/older"
older_build "$older" "$OLDER_VERSION"
expect "older package built" older_package "$older" "$OLDER_VERSION" "$E2E_WORK/older.msi"

# Leaves nothing installed, whatever the test got to, even if it is killed.
e2e_on_cleanup wine msiexec /x "$(wine_path "$PACKAGE")" /qn
e2e_on_cleanup wine msiexec /x "$(wine_path "$E2E_WORK/older.msi")" /qn
e2e_on_cleanup probe remove "$DECOY" "$SVC_REMOVE_TIMEOUT_MS"
e2e_on_cleanup rm -rf "$folder"

# halt: the service stopped and its process ended. The package stops a
# running service itself and waits for its process (e2e_msi_upgrade shows
# that); here the service is stopped first, so that an upgrade or uninstall
# of a stopped service is seen to leave it stopped.
halt() { probe halt "$SERVICE" >/dev/null 2>&1; }

# start_running LABEL: Kpx.dll is in place; the service starts and logs.
start_running() {
  board reset
  board board 2
  svc_start
  expect "$1: running" svc_wait "$SVC_RUNNING" 15
  expect "$1: start line" wait_log_lines "$folder" 1 10
}

# While Windows Installer's rollback is disabled (by the property or the
# machine's policy), the package refuses to install: a failure could not be
# undone. It changes nothing. (Wine's msiexec sets RollbackDisabled itself
# for DISABLEROLLBACK, as its log shows, and upper-cases the names of
# properties given on its command line, so the installer's own mark cannot
# be given alone here: package_tables checks each of the three.)
readonly rollback_policy='SOFTWARE\Policies\Microsoft\Windows\Installer'   # under HKLM
e2e_on_cleanup probe reg-delete-value "$rollback_policy" DisableRollback
for way in DISABLEROLLBACK=1 policy; do
  if [ "$way" = policy ]; then
    probe reg-set "$rollback_policy" DisableRollback dword 1 >/dev/null
    msi /i "$PACKAGE"
    probe reg-delete-value "$rollback_policy" DisableRollback >/dev/null
  else
    msi /i "$PACKAGE" "$way"
  fi
  expect "rollback disabled ($way): refused ($MSI_RC)" test "$MSI_RC" -ne 0
  expect_eq "rollback disabled ($way): no product" "$(installed_versions)" ""
  expect "rollback disabled ($way): no entry" no_service_entry
  expect "rollback disabled ($way): no folder" test ! -e "$folder"
done
# The installer may also disable rollback after the launch conditions (the
# disk has no room for it, which Wine cannot be made to do): the package's
# error action then stops the run before any of its steps, on the installer's
# RollbackDisabled. Shown with DISABLEROLLBACK=1, which sets it too, on a copy
# without the launch condition, which would stop the run first.
cp "$PACKAGE" "$E2E_WORK/no-launch-condition.msi"
msibuild "$E2E_WORK/no-launch-condition.msi" -q \
  "DELETE FROM \`LaunchCondition\` WHERE \`Condition\` <> 'NOT WIX_DOWNGRADE_DETECTED'"
msi /i "$E2E_WORK/no-launch-condition.msi" DISABLEROLLBACK=1
expect "rollback disabled, error action alone: refused ($MSI_RC)" test "$MSI_RC" -ne 0
expect_eq "rollback disabled, error action alone: stopped by the error action before any step" \
  "$(actions_run RefuseWithoutRollback SaveAndStop)" RefuseWithoutRollback
expect_eq "rollback disabled, error action alone: no product" "$(installed_versions)" ""
expect "rollback disabled, error action alone: no entry" no_service_entry
expect "rollback disabled, error action alone: no folder" test ! -e "$folder"

# Install on a machine without Kpx.dll: nothing fails, nothing is started.
msi /i "$PACKAGE"
expect_eq "install: exit code" "$MSI_RC" 0
expect_eq "install: files" "$(files)" "Vexaclkd.exe"
expect "install: the build's executable" same_file "$folder/Vexaclkd.exe" "$PACKAGE_EXE"
check_entry "install"
expect_eq "install: not started" "$(svc_fields STATE WIN32_EXIT_CODE)" "$SVC_STOPPED/1077"
expect_eq "install: one product" "$(installed_versions)" "$VERSION"

# Field by field what "-i" makes, run by hand on the installed executable.
by_package=$(service_entry)
run_exe "$folder/Vexaclkd.exe" "$E2E_WORK" -d
run_exe "$folder/Vexaclkd.exe" "$E2E_WORK" -i
expect_eq "install: the package's entry is the one -i makes" "$(service_entry)" "$by_package"

# As at the next boot, still without the library: it stops with code 1 and
# leaves its log, which the uninstall still removes with the folder.
svc_start
expect "no library: stops" svc_wait "$SVC_STOPPED" 15 start
expect_eq "no library: exit codes" "$(svc_fields WIN32_EXIT_CODE SERVICE_EXIT_CODE)" 1066/1
expect_eq "no library: log" "$(exact_bytes "$folder/Satae.dat")" "$(crlf_exact 'Load kpx.dll failure!!\n')"
expect "no library: process ended" halt
# An uninstall runs with rollback disabled in every way: the product can
# always be removed. No commit action runs then on Windows, so the package's
# own step deletes the notes it took. (Wine's msiexec runs the commit action
# all the same, as its log shows: here the notes would go either way, and
# package_tables holds the rule.)
probe reg-set "$rollback_policy" DisableRollback dword 1 >/dev/null
msi /x "$PACKAGE" DISABLEROLLBACK=1
probe reg-delete-value "$rollback_policy" DisableRollback >/dev/null
expect_eq "uninstall: exit code" "$MSI_RC" 0
expect "uninstall: no entry" no_service_entry
expect_eq "uninstall: no event source" "$(event_source)" none
expect "uninstall: no folder" test ! -e "$folder"
expect_eq "uninstall: no product" "$(installed_versions)" ""
expect "uninstall: no package state" no_package_state
expect_eq "uninstall: the notes deleted by the package's own step" \
  "$(actions_run SaveAndStop ForgetWithoutRollback)" "SaveAndStop ForgetWithoutRollback"

# Upgrade in place of an older version that ran with the board's library.
msi /i "$E2E_WORK/older.msi"
expect_eq "older: exit code" "$MSI_RC" 0
expect "older: its executable" same_file "$folder/Vexaclkd.exe" "$older/Vexaclkd.exe"
cp "$VEXA_BUILD/sim/board/Kpx.dll" "$folder/"
start_running "older"
board press up
expect "older: press applied" wait_log_lines "$folder" 2 10
expect "older: halted" halt
expect_eq "older: stopped cleanly, the press applied, none pending" \
  "$(svc_fields WIN32_EXIT_CODE SERVICE_EXIT_CODE) $(clock_applied) $(board_values latchesAcked pending)" \
  "0/0 100100000 1/0"
msi /i "$PACKAGE"
expect_eq "upgrade: exit code" "$MSI_RC" 0
expect_eq "upgrade: one product, the new version" "$(installed_versions)" "$VERSION"
expect "upgrade: the new executable" same_file "$folder/Vexaclkd.exe" "$PACKAGE_EXE"
expect_eq "upgrade: the board's library stays" "$(files)" "Kpx.dll Vexaclkd.exe"
check_entry "upgrade"
expect_eq "upgrade: not started" "$(svc_state)" "$SVC_STOPPED"
start_running "upgraded"
expect_eq "upgraded: log" "$(exact_bytes "$folder/Satae.dat")" "$(crlf_exact 'Current CPU Freq is 100.100\n')"
board press up
expect "upgraded: press applied" wait_log_lines "$folder" 2 10
expect "upgraded: halted" halt

# No downgrade: the older package refuses and changes nothing.
before=$(service_entry)
msi /i "$E2E_WORK/older.msi"
expect "downgrade: refused" test "$MSI_RC" -ne 0
expect_eq "downgrade: product kept" "$(installed_versions)" "$VERSION"
expect "downgrade: executable kept" same_file "$folder/Vexaclkd.exe" "$PACKAGE_EXE"
expect_eq "downgrade: entry kept" "$(service_entry)" "$before"

# Uninstall leaves the board's library, which is not the package's, and
# everything else goes.
msi /x "$PACKAGE"
expect_eq "uninstall with the library: exit code" "$MSI_RC" 0
expect "uninstall with the library: no entry" no_service_entry
expect_eq "uninstall with the library: no event source" "$(event_source)" none
expect_eq "uninstall with the library: only the library left" "$(files)" "Kpx.dll"
expect_eq "uninstall with the library: no product" "$(installed_versions)" ""
expect "uninstall with the library: no package state" no_package_state
expect_eq "uninstall with the library: the notes left to the commit, as a rollback needs them until then" \
  "$(actions_run SaveAndStop ForgetWithoutRollback)" SaveAndStop
rm -rf "$folder"

# A start type and recovery actions an administrator chose stay through an
# upgrade and a repair: the package brings the rest of the entry up to date.
for case in demand:0x3 disabled:0x4; do
  start=${case%%:*} value=${case##*:}
  msi /i "$E2E_WORK/older.msi"
  expect_eq "$start: older installed" "$MSI_RC" 0
  set_by_administrator "$start"
  check_entry "$start: set by hand" "$value"
  msi /i "$PACKAGE"
  expect_eq "$start: upgrade: exit code" "$MSI_RC" 0
  check_entry "$start: upgrade" "$value"
  msi /i "$PACKAGE" REINSTALL=ALL REINSTALLMODE=omus
  expect_eq "$start: repair: exit code" "$MSI_RC" 0
  check_entry "$start: repair" "$value"
  expect_eq "$start: not started" "$(svc_state)" "$SVC_STOPPED"
  msi /x "$PACKAGE"
  expect_eq "$start: uninstall: exit code" "$MSI_RC" 0
  expect "$start: uninstall: no entry" no_service_entry
  expect_eq "$start: uninstall: no event source" "$(event_source)" none
done

# An entry and an event source made by hand elsewhere are replaced by the package's own.
handmade=$(install_dir handmade)
run_exe "$handmade/Vexaclkd.exe" "$handmade" -i
expect_eq "hand-made entry: its event source" "$(event_source)" "$(source_of "$(wine_path "$handmade/Vexaclkd.exe")")"
msi /i "$PACKAGE"
expect_eq "over a hand-made entry: exit code" "$MSI_RC" 0
check_entry "over a hand-made entry"
msi /x "$PACKAGE"
expect "over a hand-made entry: no entry after uninstall" no_service_entry
expect_eq "over a hand-made entry: no event source after uninstall" "$(event_source)" none

# An install whose "-i" fails (another service holds the display name) fails
# as a whole and is rolled back. Windows Installer exits with 1603 here, Wine's
# msiexec with 1627.
wine sc create "$DECOY" binpath= 'C:\decoy.exe' displayname= "Vexa Tapclock service" </dev/null >/dev/null 2>&1
msi /i "$PACKAGE"
expect "failed install: exit code not 0 ($MSI_RC)" test "$MSI_RC" -ne 0
expect "failed install: no entry" no_service_entry
expect_eq "failed install: no event source" "$(event_source)" none
expect "failed install: no folder" test ! -e "$folder"
expect_eq "failed install: no product" "$(installed_versions)" ""
probe remove "$DECOY" "$SVC_REMOVE_TIMEOUT_MS" >/dev/null 2>&1

e2e_finish
