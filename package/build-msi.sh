#!/bin/sh
# Builds the Windows Installer package: wixl from the WiX source, then with msibuild what wixl cannot write (the key file's version and no hash row for it, rollback and commit actions, an upgrade row that includes its own version).
# Usage: build-msi.sh WXS OUT ARCH VERSION EXE [DATE_FILE], with EXE the Vexaclkd.exe to ship (VERSION is the product's, x.y.z) and DATE_FILE holding the sources' date (else package/source-date-epoch.sh's).
# The same inputs give the same bytes: every date in the package is the sources' date, and its codes derive from what goes into it.
set -eu
here=$(dirname "$(readlink -f "$0")")
wxs=$(readlink -f "$1")
out=$(readlink -f "$(dirname "$2")")/$(basename "$2")
arch=$3 version=$4 exe=$5
if [ $# -ge 6 ]; then epoch=$(cat "$6"); else epoch=$(sh "$here/source-date-epoch.sh" "$here/.."); fi
# The summary's times are read and written as local time.
export TZ=UTC
tables=$(mktemp -d)
trap 'rm -rf "$tables"' EXIT

# The codes: name-based, from everything that makes the package's bytes.
# Identical inputs give identical codes; any change (an executable rebuilt at
# the same version, another date, another wixl or the libraries that write
# the database and the cabinet) gives new ones, so that a
# different package is never taken for this one, and a package rebuilt at the
# installed version upgrades the installed product (a new product code).
readonly CODE_NAMESPACE=3266b4c4-3460-4fc7-ab6b-9a0167a2d45a
inputs=$({ printf '%s\n' "$arch" "$version" "$epoch" "$(wixl --version 2>&1)" \
    "$(dpkg-query -W -f='${Package} ${Version}\n' libmsi0 libgcab-1.0-0 2>/dev/null || echo unknown)"
  sha256sum <"$exe"; sha256sum <"$wxs"; sha256sum <"$0"; } | sha256sum | cut -c1-64)
code() {
  python3 -c 'import sys, uuid; print("{%s}" % str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
    "$CODE_NAMESPACE" "$1:$inputs"
}
product_code=$(code product) package_code=$(code package)

# wixl takes no absolute source path: it runs beside the executable, staged
# with the sources' date and fixed permissions, as the cabinet keeps its date.
mkdir "$tables/stage"
cp "$exe" "$tables/stage/Vexaclkd.exe"
chmod 644 "$tables/stage/Vexaclkd.exe"
touch -d "@$epoch" "$tables/stage/Vexaclkd.exe"
(cd "$tables/stage" &&
  wixl --arch "$arch" -D Arch="$arch" -D ProductVersion="$version" -D ServiceExe=Vexaclkd.exe \
    -D ProductCode="$product_code" -o "$tables/package.msi" "$wxs")

# The key file's version is the executable's own (x.y.z.0, as its version
# resource says): an upgrade replaces a versioned file only with a higher
# version, and never with an unversioned one.
queries="UPDATE \`File\` SET \`Version\` = '$version.0' WHERE \`File\` = 'VexaclkdExe'"
# wixl writes a hash row for every file, but Windows Installer keeps hashes
# for unversioned files only: a versioned one is compared by its version.
queries="$queries
DELETE FROM \`MsiFileHash\` WHERE \`File_\` = 'VexaclkdExe'"

# wixl writes an executable stored in the Binary table only as a DLL entry
# (type 1): such an action runs the executable, with the entry's text as its
# command line (type 2). wixl writes each custom action as deferred: those
# named Rollback* run only when the installation rolls back, those named
# Commit* once it committed.
readonly SOURCE_MASK=63 DLL_IN_BINARY=1 EXE_IN_BINARY=2 IN_SCRIPT=1024 ROLLBACK=256 COMMIT=512
msiinfo export "$tables/package.msi" CustomAction >"$tables/actions"
while IFS="$(printf '\t')" read -r action type _; do
  case "$type" in '' | *[!0-9]*) continue ;; esac  # the table's header lines
  new=$type
  [ $((type & SOURCE_MASK)) -ne $DLL_IN_BINARY ] || new=$(((type & ~SOURCE_MASK) | EXE_IN_BINARY))
  case "$action" in
    Rollback*) new=$((new | ROLLBACK)) ;;
    Commit*) new=$((new | COMMIT)) ;;
  esac
  if [ $((new & (ROLLBACK | COMMIT))) -ne 0 ] && [ $((new & IN_SCRIPT)) -eq 0 ]; then
    echo "build-msi: $action is not deferred" >&2
    exit 1
  fi
  [ "$new" -eq "$type" ] || queries="$queries
UPDATE \`CustomAction\` SET \`Type\` = $new WHERE \`Action\` = '$action'"
done <"$tables/actions"

# wixl writes the upgrade row without its inclusive maximum (it ignores
# AllowSameVersionUpgrades): a package rebuilt at the installed version, with
# a new product code, would not find the product installed and both would
# stay. The row with the maximum included, all else as wixl wrote it (the
# attributes are part of the row's key: a new row, not an update).
readonly ONLY_DETECT=2 VERSION_MAX_INCLUSIVE=512
# Tab-separated with empty fields, which read would merge, and lines ending in
# CR LF: awk splits them, header lines left out, as
# "code|minimum|maximum|language|attributes|property".
msiinfo export "$tables/package.msi" Upgrade |
  awk -F '\t' '{ sub(/\r$/, "") } NR > 3 { print $1 "|" $2 "|" $3 "|" $4 "|" $5 "|" $7 }' >"$tables/upgrade"
upgrade_rows=0
while IFS='|' read -r code minimum maximum language attributes property; do
  [ $((attributes & ONLY_DETECT)) -eq 0 ] || continue
  if [ "$maximum" != "$version" ] || [ -n "$minimum" ] || [ -n "$language" ]; then
    echo "build-msi: unexpected upgrade row: $code '$minimum' '$maximum' '$language' $attributes" >&2
    exit 1
  fi
  upgrade_rows=$((upgrade_rows + 1))
  upgrade_property=$property upgrade_attributes=$((attributes | VERSION_MAX_INCLUSIVE))
  queries="$queries
DELETE FROM \`Upgrade\` WHERE \`ActionProperty\` = '$property'
INSERT INTO \`Upgrade\` (\`UpgradeCode\`, \`VersionMax\`, \`Attributes\`, \`ActionProperty\`) VALUES ('$code', '$version', $upgrade_attributes, '$property')"
done <"$tables/upgrade"
if [ "$upgrade_rows" -ne 1 ]; then
  echo "build-msi: $upgrade_rows upgrade rows, expected one" >&2
  exit 1
fi

# An install, upgrade or repair whose rollback the installer disabled after
# the launch conditions stops before any step of the package runs: an error
# action (type 19: its target the message), which wixl cannot write, right
# after InstallInitialize, whose script nothing has run from yet.
readonly ERROR_ACTION=19 REFUSE_AT=1510
queries="$queries
INSERT INTO \`CustomAction\` (\`Action\`, \`Type\`, \`Target\`) VALUES ('RefuseWithoutRollback', $ERROR_ACTION, 'Vexaclkd is not installed while rollback is disabled: a failed installation could not be undone. Enable rollback and run the package again.')
INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('RefuseWithoutRollback', 'RollbackDisabled AND NOT REMOVE~=\"ALL\"', $REFUSE_AT)"

printf '%s\n' "$queries" | while IFS= read -r query; do msibuild "$tables/package.msi" -q "$query" || exit 1; done
# The row as written, checked: a query that matched nothing leaves no error.
upgrade=$(msiinfo export "$tables/package.msi" Upgrade |
  awk -F '\t' -v property="$upgrade_property" '{ sub(/\r$/, "") } NR > 3 && $7 == property { print $3 " " $5 }')
if [ "$upgrade" != "$version $upgrade_attributes" ]; then
  echo "build-msi: the upgrade row is '$upgrade', not '$version $upgrade_attributes'" >&2
  exit 1
fi
# The summary as wixl cannot write it: the package code (9, random by wixl)
# and the times created and last saved (12, 13, the clock's) are the inputs'.
stamp=$(date -u -d "@$epoch" '+%Y/%m/%d %H:%M:%S')
msiinfo export "$tables/package.msi" _SummaryInformation |
  awk -F '\t' -v OFS='\t' -v code="$package_code" -v stamp="$stamp" '
    { sub(/\r$/, "") } $1 == "9" { $2 = code } $1 == "12" || $1 == "13" { $2 = stamp } { printf "%s\r\n", $0 }' \
  >"$tables/_SummaryInformation.idt"
msibuild "$tables/package.msi" -i "$tables/_SummaryInformation.idt"
summary=$(msiinfo export "$tables/package.msi" _SummaryInformation | awk -F '\t' '{ sub(/\r$/, "") } $1 ~ /^(9|12|13)$/ { print $2 }' | paste -sd' ')
if [ "$summary" != "$package_code $stamp $stamp" ]; then
  echo "build-msi: the summary reads '$summary', not '$package_code $stamp $stamp'" >&2
  exit 1
fi
# Moved in whole: a failed build leaves no package.
mv "$tables/package.msi" "$out"
