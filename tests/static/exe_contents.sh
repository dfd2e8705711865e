#!/usr/bin/env bash
# Checks Vexaclkd.exe from Linux: processor, size, no C++ exception machinery, imported DLLs (Windows' own only), the embedded manifest and the event messages.
# Usage: exe_contents.sh EXE BINUTILS_PREFIX MANIFEST_ARCH  (e.g. i686-w64-mingw32- x86)
set -uo pipefail
exe=$1 tools=$2 arch=$3
failed=0
fail() { printf 'FAIL %s\n' "$*"; failed=$((failed + 1)); }

# The DLLs a Windows installation always has; anything else would have to ship with us.
readonly SYSTEM_DLLS="ADVAPI32.dll KERNEL32.dll msvcrt.dll ole32.dll SHLWAPI.dll USER32.dll"
# Loaded with every start, -i and -d, they would bring the window system DLLs:
# the clock client loads ole32 when it first reaches the clock; the others are not needed.
readonly NOT_AT_START="ole32.dll SHLWAPI.dll USER32.dll"

case "$arch" in
  x86) want_format=pei-i386 ;;
  amd64) want_format=pei-x86-64 ;;
  *) echo "unknown architecture $arch" >&2; exit 2 ;;
esac
format=$("${tools}objdump" -f "$exe" | sed -n 's/.*file format //p')
[ "$format" = "$want_format" ] || fail "file format: $format, expected $want_format"

# The shipped 32-bit executable stays small: one thread-safe static brings the
# C++ runtime's exception machinery, about 130 KB, and the compiler's own
# printf about 25 KB.
readonly MAX_SHIPPED_BYTES=65536
size=$(stat -c %s "$exe")
printf 'size: %s bytes\n' "$size"
if [ "$arch" = x86 ] && [ "$size" -gt "$MAX_SHIPPED_BYTES" ]; then
  fail "size: $size bytes, more than $MAX_SHIPPED_BYTES"
fi
# The service throws nothing: the unwinder's terminate handler must not be linked.
if grep -qaF 'terminate called' "$exe"; then
  fail "holds the C++ terminate handler: exception machinery is linked"
fi

dlls=$("${tools}objdump" -p "$exe" | sed -n 's/.*DLL Name: *//p' | tr -d '\r')
[ -n "$dlls" ] || fail "no imported DLLs found"
for dll in $dlls; do
  case " $SYSTEM_DLLS " in
    *" $dll "*) ;;
    *) fail "imports $dll, which is not a Windows system DLL" ;;
  esac
  case " $NOT_AT_START " in
    *" $dll "*) fail "imports $dll at start: it loads the window system into every run" ;;
  esac
done
printf 'imports: %s\n' "$(tr '\n' ' ' <<<"$dlls")"
grep -qaF 'ole32.dll' "$exe" || fail "ole32.dll is not named anywhere: the clock controller could not be reached"

# The manifest resource (type 24, RT_MANIFEST), from windres' listing of the
# exe's resources: one quoted line per manifest line, quotes doubled.
manifest=$("${tools}windres" -J coff -O rc -i "$exe" |
  awk '/RT_MANIFEST/ { inside = 1 } inside && /^END/ { inside = 0 } inside' |
  sed -n 's/^ *"\(.*\)"$/\1/p' | sed 's/""/"/g; s/\\n$//' | tr -d '\n')
expect_in_manifest() { grep -qF -- "$1" <<<"$manifest" || fail "manifest lacks $1"; }
expect_in_manifest 'requestedExecutionLevel level="requireAdministrator" uiAccess="false"'
expect_in_manifest "processorArchitecture=\"$arch\""
printf 'manifest: %s\n' "${manifest:-none}"

# The event messages (type 11, RT_MESSAGETABLE): the registration names this
# executable as the source's message file.
resources=$("${tools}windres" -J coff -O rc -i "$exe")
grep -qF 'RT_MESSAGETABLE' <<<"$resources" ||
  fail "no message table: Event Viewer could not show the service's events"

if [ "$failed" -eq 0 ]; then echo "exe_contents: all checks passed"; else echo "exe_contents: $failed failed"; fi
[ "$failed" -eq 0 ]
