# Shared steps of the package tests: msiexec runs, what the package leaves (product, files, entry, event source), and packages built in the test the way the build makes the product's.
# Source it after e2e-lib.sh and e2e_init. Needs VEXA_MSI_ARCH (x86 or x64).

: "${VEXA_MSI_ARCH:?set VEXA_MSI_ARCH to the package architecture (x86 or x64)}"
# The package under test and the executable it carries: the build's, or those
# given (VEXA_PACKAGE, VEXA_PACKAGE_EXE: the signed package and executable).
readonly PACKAGE="${VEXA_PACKAGE:-$VEXA_BUILD/Vexaclkd.msi}"
readonly PACKAGE_EXE="${VEXA_PACKAGE_EXE:-$VEXA_BUILD/Vexaclkd.exe}"
readonly VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$VEXA_BUILD/CMakeCache.txt")
readonly DESCRIPTION="Steps the CPU clock up or down when the board's tuning buttons are pressed, and logs each frequency."
readonly folder="$WINEPREFIX/drive_c/Program Files/Vexaclkd"
readonly exe_path='C:\Program Files\Vexaclkd\Vexaclkd.exe'
readonly image_path="\"$exe_path\""
readonly products_key='Software\Microsoft\Windows\CurrentVersion\Uninstall'   # under HKLM
readonly package_state='SOFTWARE\Vexaclkd\PackageState'   # under HKLM, while a package runs

# Every msiexec run uses the desktop, whose own process Wine ends a second
# after the last program on it and starts again for the next: held by the
# serving probe for the whole test, it starts once instead of once a run.
expect_eq "the desktop held for the msiexec runs" "$(probe hold-desktop)" desktop=held

# msi /i|/x PACKAGE [PROPERTY=VALUE...]: msiexec, silent, with a verbose log in
# the work folder; the exit code goes to MSI_RC.
msi_runs=0
msi() {
  local action=$1 package=$2
  shift 2
  msi_runs=$((msi_runs + 1))
  MSI_RC=0
  wine msiexec "$action" "$(wine_path "$package")" /qn /l*v "$(wine_path "$E2E_WORK/msiexec-$msi_runs.log")" "$@" \
    </dev/null >/dev/null 2>&1 || MSI_RC=$?
}

# The versions of every installed product named Vexaclkd, none without the
# products' key; a line no check expects, and exit code 1, when it could not
# be read.
installed_versions() {
  tool_ask svcprobe reg-query-tree "$products_key"
  local code=$?
  case $code in
    0) ;;
    4) return 0 ;;
    *) printf 'could not look: svcprobe exit code %s\n' "$code"; return 1 ;;
  esac
  awk '
    /^HKEY/ { name = ""; version = "" }
    $1 == "DisplayName" { name = $3 }
    $1 == "DisplayVersion" { version = $3 }
    name == "Vexaclkd" && version != "" { print version; name = "" }' <<<"$E2E_REPLY" | sort | paste -sd' '
}
files() { ls -A "$folder" 2>/dev/null | paste -sd' '; }
same_file() { cmp -s "$1" "$2"; }
# No state of a package run left behind.
no_package_state() { key_absent "$package_state"; }
# actions_run ACTION...: those of the ACTIONs that the last msi run's log shows
# started, in the order given.
actions_run() {
  local action
  for action in "$@"; do
    grep -q "^Action start [0-9:]*: $action\.\$" "$E2E_WORK/msiexec-$msi_runs.log" && printf '%s\n' "$action"
  done | paste -sd' '
}

# check_entry LABEL [START [DESCRIPTION [TYPES]]]: what "-i" puts in the
# entry, beyond the name, and the event source it registers, naming the
# installed executable; START (default 0x2, automatic), DESCRIPTION (default
# the service's own) and the source's TYPES (default 0x7) where an
# administrator's are expected instead. One request for the entry, one for
# the source.
check_entry() {
  local found start=${2:-0x2} description=${3:-$DESCRIPTION}
  expect_eq "$1: event source names the installed executable" "$(event_source)" "$(source_of "$exe_path" "${4:-0x7}")"
  found=$(service_entry)
  expect_eq "$1: image path, quoted" "$(entry_value "$found" ImagePath)" "$image_path"
  expect_eq "$1: display name" "$(entry_value "$found" DisplayName)" "Vexa Tapclock service"
  expect_eq "$1: description" "$(entry_value "$found" Description)" "$description"
  expect_eq "$1: own process, start type $start, normal errors, local system" \
    "$(entry_value "$found" Type) $(entry_value "$found" Start) $(entry_value "$found" ErrorControl) $(entry_value "$found" ObjectName)" \
    "0x10 $start 0x1 LocalSystem"
}

# set_by_administrator demand|disabled: the stopped service's entry as an
# administrator leaves it with that start type and recovery actions of their
# own ("sc config" and "sc failure" on Windows). Wine's sc has no "config":
# the entry is made again by sc, with the same name, path, display name and
# description, a start type of its own. Wine accepts the recovery actions
# and keeps none (nor can they be read back), so only the start type can be
# checked afterwards. Parameters go with the entry.
set_by_administrator() {
  wine sc delete "$SERVICE" </dev/null >/dev/null 2>&1
  wine sc create "$SERVICE" binpath= "$image_path" displayname= "Vexa Tapclock service" start= "$1" \
    </dev/null >/dev/null 2>&1
  wine sc description "$SERVICE" "$DESCRIPTION" </dev/null >/dev/null 2>&1
  wine sc failure "$SERVICE" reset= 3600 actions= restart/5000/none/0 </dev/null >/dev/null 2>&1
}

# older_build DIR VERSION: a copy of the build's Vexaclkd.exe in DIR whose
# version resource says VERSION.0 (x.y.z), and whose bytes differ.
older_build() {
  mkdir -p "$1"
  cp "$VEXA_BUILD/Vexaclkd.exe" "$1/"
  python3 - "$1/Vexaclkd.exe" "$2" <<'PY'
import struct, sys
path, version = sys.argv[1], sys.argv[2]
major, minor, patch = (int(part) for part in version.split("."))
data = bytearray(open(path, "rb").read())
signature = struct.pack("<I", 0xFEEF04BD)  # VS_FIXEDFILEINFO
at = data.find(signature)
assert at >= 0 and data.find(signature, at + 1) < 0, "one fixed version record"
high, low = (major << 16) | minor, patch << 16
struct.pack_into("<IIII", data, at + 8, high, low, high, low)  # file and product version
open(path, "wb").write(data)
PY
  printf 'older build' >>"$1/Vexaclkd.exe"
}

# build_package WXS VERSION OUT DIR: a package of version VERSION around
# DIR/Vexaclkd.exe, built from WXS as the build builds the product's (with
# the build's date of the sources: the tests may run where there is no git).
build_package() {
  sh "$VEXA_SOURCE/package/build-msi.sh" "$1" "$3" "$VEXA_MSI_ARCH" "$2" "$4/Vexaclkd.exe" \
    "$VEXA_BUILD/source-date-epoch" >/dev/null 2>&1 &&
    test -f "$3"
}

# older_package DIR VERSION OUT: the product's package around DIR's build.
older_package() { build_package "$VEXA_SOURCE/package/Vexaclkd.wxs" "$2" "$3" "$1"; }
