#!/bin/sh
# Prints the date the package carries, in seconds since 1970: SOURCE_DATE_EPOCH if set, else the time of the last commit of the git checkout SOURCE.
# Usage: source-date-epoch.sh SOURCE [FILE]: with FILE, writes it there instead, and only when it changed (the package is made again only then).
set -eu
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  epoch=$SOURCE_DATE_EPOCH
elif ! epoch=$(git -C "$1" log -1 --format=%ct 2>/dev/null) || [ -z "$epoch" ]; then
  echo "Vexaclkd: the build needs SOURCE_DATE_EPOCH (the sources' date, in seconds since 1970): $1 is not a git checkout with a commit; set SOURCE_DATE_EPOCH" >&2
  exit 1
fi
case "$epoch" in
  '' | *[!0-9]*) echo "Vexaclkd: SOURCE_DATE_EPOCH must be a whole number of seconds, not '$epoch'" >&2; exit 1 ;;
esac
if [ $# -lt 2 ]; then
  echo "$epoch"
elif [ "$(cat "$2" 2>/dev/null)" != "$epoch" ]; then
  echo "$epoch" >"$2"
fi
