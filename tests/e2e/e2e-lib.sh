# Shared steps of the end-to-end tests: the real Vexaclkd.exe under Wine's service
# control manager, in a prefix of the test's lane or of its own with a persistent
# wineserver, with both simulators. Source it, then call e2e_init NAME; e2e_finish,
# the script's last command, reports and gives its exit status.
# Needs VEXA_BUILD (the build tree) and VEXA_SOURCE (the source tree).
#
# The test tools (svcprobe, boardtool, clocktool) each run as one serving process
# for the whole test: a check or a wait is a request to it, answered in a few
# milliseconds, where a Wine launch would take a tenth of a second or more.
# Waits happen inside the tool. A test goes on with its lane's session or
# begins one (e2e_init), and ends it or leaves it to the lane's next test
# (e2e_cleanup).

: "${VEXA_BUILD:?set VEXA_BUILD to the build tree}"
: "${VEXA_SOURCE:?set VEXA_SOURCE to the source tree}"
. "$VEXA_SOURCE/tools/wine-env.sh"
wine_select_build "$VEXA_BUILD" || exit 2
# Wine keeps no event log but prints each report to the session's log, which
# event_records reads: the service inherits these channels from the session's
# start. Only these two: advapi's other fixmes are few, and filtered out.
WINE_SESSION_CHANNELS=fixme+advapi,+eventlog

readonly SERVICE=Vexaclkd
readonly SVC_STOPPED=1 SVC_START_PENDING=2 SVC_STOP_PENDING=3 SVC_RUNNING=4
# Where Wine runs several times slower (an emulated guest), the build tree says
# so: the guards below (the tools' channel, the cleanup's removal) are this many
# times longer there.
readonly TIME_SCALE=${VEXA_TIME_SCALE:-1}
# The bounds that are checks (running, stopped, a line on the log within N s) are
# as written natively. Under emulation each kind is stretched by the slowdown
# measured there for it, not by TIME_SCALE: so that a check says as much of the
# shipped exe as natively. Measured by the soak (2-core host, no KVM, guest with
# two processors, beside the rest of the suite) against a native run:
#   start (start-up until running; also start-up failures, and the log's lines,
#   which wait for the clock controller's component to load): median 1436 ms,
#   most 1964 ms, against 246 ms and 328 ms natively: 6 times;
#   stop (the service's own poll and pause, then its status): median 332 ms,
#   most 1589 ms, against 452 ms and 1594 ms natively: no slower; 2 for noise.
if [ "$TIME_SCALE" -gt 1 ]; then
  readonly START_BOUND_SCALE=6 STOP_BOUND_SCALE=2
else
  readonly START_BOUND_SCALE=1 STOP_BOUND_SCALE=1
fi
# There svcprobe's status polls, each a call into the service control manager,
# are as many times further apart, so that they leave the processor to Wine.
export VEXA_POLL_SCALE=$TIME_SCALE
readonly SVC_REMOVE_TIMEOUT_MS=$((15000 * TIME_SCALE))   # a stop takes at most a poll and two steps
E2E_PASSED=0
E2E_FAILED=0
E2E_WORK=''
E2E_ALL_PASSED=0   # 1 once the test has passed (e2e_finish), for its cleanup
E2E_LANE_COPIED=no # yes once e2e_lane_take copied the lane's prefix anew
declare -A E2E_SERVER_PID=()

# e2e_work_dir NAME: the work folder of test NAME.
e2e_work_dir() { printf '%s\n' "$VEXA_BUILD/e2e/$1"; }

# e2e_lane: the lane ctest gave this test (its resource "wine_lanes", from
# tests/wine-lanes.json), or nothing when ctest gave none (a run by hand).
e2e_lane() {
  local given=${CTEST_RESOURCE_GROUP_0_WINE_LANES:-}
  [[ $given =~ (^|,)id:([A-Za-z0-9_]+)(,|$) ]] && printf '%s\n' "${BASH_REMATCH[2]}"
}

# e2e_lane_prefix LANE: the prefix of lane LANE.
e2e_lane_prefix() { printf '%s\n' "$VEXA_BUILD/wine/lane_$1"; }

# e2e_lane_take PREFIX: the lane's prefix ready for this test, with a session.
# It goes on with the session that the lane's previous test left, when that
# test passed and left nothing (PREFIX.kept, written by e2e_cleanup as its
# last step, taken here before anything else). Otherwise (the lane's first
# test after e2e_lanes_end, or after a test that failed, was killed, or
# left the prefix other than it found it) whatever runs there ends and the
# prefix is copied anew from the template, and PREFIX.state (the prefix as
# its first test then finds it) is taken again: nothing that test did, in
# the registry, the prefix's files or an installed package, is left.
e2e_lane_take() {
  local prefix=$1 kept=no
  E2E_LANE_COPIED=no
  [ -f "$prefix.kept" ] && kept=yes
  rm -f "$prefix.kept"
  if [ "$kept" = yes ] && [ -f "$prefix/system.reg" ]; then
    printf '%s: lane %s, kept from the test before\n' "$E2E_NAME" "$E2E_LANE"
    wine_use_prefix "$prefix"
    wine_keep_server
    return
  fi
  printf '%s: lane %s, its prefix copied anew\n' "$E2E_NAME" "$E2E_LANE"
  if [ -d "$prefix" ]; then
    export WINEPREFIX=$prefix
    wine_stop_server
    rm -rf "$prefix"
  fi
  rm -f "$prefix.state"
  E2E_LANE_COPIED=yes
  wine_use_prefix "$prefix"
  wine_session_begin
}

# e2e_init NAME [PREFIX]: fresh work folder, the prefix, a session, the tools
# serving, nothing left from before (service entry, what any test noted with
# e2e_on_cleanup, the event source), and the clock simulator registered from
# the work folder. The prefix is the lane's that ctest gave (e2e_lane),
# whose session the tests of the lane share one after another; else PREFIX,
# else the one ctest gives in VEXA_E2E_PREFIX, else build/wine/e2e for a run
# by hand, with a session begun for this test and ended with it.
e2e_init() {
  E2E_NAME=$1
  E2E_WORK=$(e2e_work_dir "$E2E_NAME")
  # First of all: killed before its own cleanup, this run must not leave the
  # mark of an earlier run, which would spare it its cleanup test; and its
  # cleanup test must know at once which prefix it runs in.
  rm -f "$E2E_WORK/cleaned"
  E2E_LANE=$(e2e_lane)
  local prefix=${2:-${VEXA_E2E_PREFIX:-$VEXA_BUILD/wine/e2e}}
  [ -z "$E2E_LANE" ] || prefix=$(e2e_lane_prefix "$E2E_LANE")
  mkdir -p "$E2E_WORK"
  # What a killed earlier run noted in a lane is gone with that lane's
  # prefix, copied anew after it: never to be run in another prefix.
  case "$(cat "$E2E_WORK/prefix" 2>/dev/null)" in "$VEXA_BUILD"/wine/lane_*) rm -f "$E2E_WORK/leftovers" ;; esac
  printf '%s\n' "$prefix" >"$E2E_WORK/prefix"
  # Where Wine's messages of this test begin in the session's log (the tests
  # of a prefix run one at a time), for e2e_finish to show on a failure.
  E2E_SESSION_LOG_START=$({ wc -c <"$prefix.session.log"; } 2>/dev/null || echo 0)
  # The session is there before any Wine launch, which would otherwise begin
  # one that holds this shell's output open. A lane's session may go on from
  # the test before (a session start costs about 5 s of processor time under
  # emulation); any other is begun anew, after whatever a killed run left
  # running in the prefix ended. Until the test's own cleanup is in place, an
  # exit ends the session at least.
  trap wine_stop_server EXIT
  if [ -n "$E2E_LANE" ]; then
    e2e_lane_take "$prefix"
  else
    wine_use_prefix "$prefix"
    wine_session_begin
    # What any killed test left in this prefix, whenever its own cleanup runs.
    e2e_remove_leftovers "$VEXA_BUILD"/e2e/*
  fi
  # The work folder emptied but for the name of its prefix.
  find "$E2E_WORK" -mindepth 1 -maxdepth 1 ! -name prefix -exec rm -rf {} +
  mkdir -p "$E2E_WORK/sim" "$E2E_WORK/servers"
  trap e2e_cleanup EXIT
  cp "$VEXA_BUILD/tests/bin/clocksim.dll" "$VEXA_BUILD/tests/bin/clocktool.exe" \
     "$VEXA_BUILD/tests/bin/boardtool.exe" "$VEXA_BUILD/tests/bin/svcprobe.exe" "$E2E_WORK/sim/"
  tool_server_start svcprobe
  tool_server_start boardtool
  tool_server_start clocktool
  tool_servers_check
  svc_remove_any
  event_source_remove_any
  SIM_DLL="$E2E_WORK/sim/clocksim.dll"
  SIM_DLL_WINDOWS=$(wine_path "$SIM_DLL")
  clock_registered yes
  clock reset
  board reset
  # A lane's prefix as its first test after the copy finds it, for the
  # cleanup of a test that noted leftovers to compare with (e2e_cleanup).
  # Taken only then: without it, no session is kept after such a test until
  # the lane's next copy.
  if [ "$E2E_LANE_COPIED" = yes ]; then
    if e2e_prefix_state >"$WINEPREFIX.state.new"; then
      mv "$WINEPREFIX.state.new" "$WINEPREFIX.state"
    else
      printf '%s: the state of lane %s could not be taken\n' "$E2E_NAME" "$E2E_LANE"
    fi
  fi
}

# e2e_cleanup: the test's own cleanup, on its exit. Once it has removed the
# leftovers, the service entry and the event source, it marks the work folder
# "cleaned": the cleanup test after it then launches nothing (it still does
# all of it for a test that was killed, but for the event source, which the
# test's next run removes). The session ends with the test, but for a lane's
# after a test that passed, whose tools answered every request and ended,
# and that left the prefix as it was: the lane's next test goes on with it
# (e2e_lane_take). A test that failed may have left a process of its own
# running, a press say, which would act on the next one. A test that made
# nothing outside its work folder but the service entry and the event
# source has removed both once cleaned; what a test noted with
# e2e_on_cleanup is undone as well as its commands can, which tell no
# failure from nothing to undo, so the prefix after such a test must be
# found as the lane's first test found it (e2e_prefix_state; what was found
# is left in the work folder as prefix-state). In a lane no cleanup test
# follows, so a test whose own cleanup could not remove its entry or source
# fails here.
e2e_cleanup() {
  local noted=no tools_ended=yes as_found=no
  [ -s "$E2E_WORK/leftovers" ] && noted=yes
  e2e_remove_leftovers "$E2E_WORK"
  svc_remove_any && event_source_remove_any && [ ! -f "$E2E_WORK/leftovers" ] && : >"$E2E_WORK/cleaned"
  if [ "$noted" = yes ] && [ -n "${E2E_LANE:-}" ]; then
    if [ ! -f "$WINEPREFIX.state" ]; then
      printf '%s: no state of lane %s to compare with\n' "$E2E_NAME" "$E2E_LANE"
    elif ! e2e_prefix_state >"$E2E_WORK/prefix-state"; then
      printf '%s: the state of lane %s could not be taken\n' "$E2E_NAME" "$E2E_LANE"
    elif ! cmp -s "$E2E_WORK/prefix-state" "$WINEPREFIX.state"; then
      printf '%s: the prefix is not as the lane first found it (%s against %s)\n' "$E2E_NAME" \
        "$E2E_WORK/prefix-state" "$WINEPREFIX.state"
    else
      as_found=yes
    fi
  fi
  tool_servers_stop || tools_ended=no
  [ "$tools_ended" = yes ] || [ -z "${E2E_LANE:-}" ] ||
    printf '%s: a test tool did not end; lane %s will be copied anew\n' "$E2E_NAME" "$E2E_LANE"
  if [ -z "${E2E_LANE:-}" ]; then
    wine_stop_server
    return
  fi
  if [ "$E2E_ALL_PASSED" = 1 ] && [ -f "$E2E_WORK/cleaned" ] && { [ "$noted" = no ] || [ "$as_found" = yes ]; } &&
    [ "$tools_ended" = yes ] && [ ! -s "$E2E_WORK/channel-faults" ]; then
    : >"$WINEPREFIX.kept"
    return
  fi
  wine_stop_server
  if [ ! -f "$E2E_WORK/cleaned" ]; then
    printf 'FAIL %s: its cleanup left the service entry, the event source or a noted leftover in %s\n' \
      "$E2E_NAME" "$WINEPREFIX"
    exit 1
  fi
}

# What of a lane's prefix its tests may change besides their work folder and
# their own service entry. Keys read one level deep (their values and the
# names of their subkeys): the service entries, the event sources, and the
# file operations left for the next session's start (Session Manager's
# PendingFileRenameOperations). Trees read whole: the product's own keys
# (absent, empty or holding values: each tells the product something), and
# what Windows Installer keeps of installed products, their components,
# upgrade codes and shared files, key by key, but for the keys it leaves
# behind empty (E2E_STATE_CONTAINERS, E2E_STATE_VALUED) while they hold no
# values. Trees whose values alone are read: the policies (Windows
# Installer's and the product's are values; a test that removes the one
# policy value it set leaves its key empty), the programs run at each logon
# or session start, and the system's environment variables.
readonly E2E_STATE_KEYS=(
  'System\CurrentControlSet\Services'
  'System\CurrentControlSet\Services\EventLog\Application'
  'System\CurrentControlSet\Control\Session Manager'
)
readonly E2E_STATE_TREES=(
  'Software\Vexaclkd'
  'Software\Wow6432Node\Vexaclkd'
  'Software\Policies\Vexaclkd'
  'Software\Wow6432Node\Policies\Vexaclkd'
)
readonly E2E_STATE_RECORDS=(
  'Software\Microsoft\Windows\CurrentVersion\Uninstall'
  'Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall'
  'Software\Microsoft\Windows\CurrentVersion\Installer'
  'Software\Microsoft\Windows\CurrentVersion\SharedDLLs'
  'Software\Classes\Installer'
)
readonly E2E_STATE_CONTAINERS=(
  'Software\Classes\Installer'
  'Software\Classes\Installer\Features'
  'Software\Classes\Installer\Products'
  'Software\Classes\Installer\UpgradeCodes'
  'Software\Microsoft\Windows\CurrentVersion\Installer\UpgradeCodes'
  'Software\Microsoft\Windows\CurrentVersion\Installer\UserData'
  'Software\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18'
  'Software\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18\Components'
  'Software\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18\Products'
)
# Keys whose subkeys mean nothing without values: Windows Installer records
# each client of a component as a value of the component's key (named by
# the product), so a component's key without values has no client (Wine's
# installer leaves it so when the last client goes).
readonly E2E_STATE_VALUED=(
  'Software\Microsoft\Windows\CurrentVersion\Installer\UserData\S-1-5-18\Components'
)
readonly E2E_STATE_VALUES=(
  'Software\Policies'
  'Software\Wow6432Node\Policies'
  'Software\Microsoft\Windows\CurrentVersion\Run'
  'Software\Microsoft\Windows\CurrentVersion\RunOnce'
  'Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Run'
  'Software\Wow6432Node\Microsoft\Windows\CurrentVersion\RunOnce'
  'Software\Microsoft\Windows\CurrentVersion\RunServices'
  'Software\Microsoft\Windows\CurrentVersion\RunServicesOnce'
  'System\CurrentControlSet\Control\Session Manager\Environment'
)

# e2e_prefix_state: the prefix as a test may leave it for the next in its
# lane, as text to compare: the keys, trees and values above; every folder
# of its drive, and every file with its size and last write, but the
# simulators' state (which each test's start resets) and the folder of
# Windows Installer's cache itself, not what it holds (Windows always has
# it; Wine's installer makes it at its first install); and the programs
# running in it but the test's tools, Wine's desktop and its RPC service
# (which Wine starts as programs need them). Requests to the serving probe,
# never a launch; false when one could not look.
e2e_prefix_state() {
  local key pid program
  local -a environment command programs=()
  for key in "${E2E_STATE_KEYS[@]}"; do
    tool_serve svcprobe reg-query "$key" || return 1
    printf 'key %s:\n%s\n' "$key" "$E2E_REPLY"
  done
  for key in "${E2E_STATE_TREES[@]}"; do e2e_state_tree tree "$key" || return 1; done
  for key in "${E2E_STATE_RECORDS[@]}"; do e2e_state_tree records "$key" || return 1; done
  for key in "${E2E_STATE_VALUES[@]}"; do e2e_state_tree values "$key" || return 1; done
  printf 'files:\n'
  (cd "$WINEPREFIX/drive_c" && find . -path ./ProgramData/VexaSim -prune -o ! -path ./windows/Installer \
    \( -type d -printf '%p d\n' -o -printf '%p %y %s %T@\n' \) | LC_ALL=C sort) || return 1
  printf 'programs:\n'
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    mapfile -d '' -t environment 2>/dev/null <"/proc/$pid/environ" || continue
    e2e_in_prefix "${environment[@]}" || continue
    [[ " ${E2E_SERVER_PID[*]} " != *" $pid "* ]] || continue
    mapfile -d '' -t -n 1 command 2>/dev/null <"/proc/$pid/cmdline" || continue
    program=${command[0]:-}
    program=${program##*[\\/]}
    case $program in explorer.exe | rpcss.exe) ;; *) programs+=("$program") ;; esac
  done
  # Sorted once the scan is over: a sort running meanwhile would be one of them.
  [ "${#programs[@]}" -eq 0 ] || printf '%s\n' "${programs[@]}" | LC_ALL=C sort
}

# e2e_in_prefix VARIABLE...: true when one of the environment's variables
# names this test's prefix.
e2e_in_prefix() {
  local variable
  for variable in "$@"; do
    [ "$variable" != "WINEPREFIX=$WINEPREFIX" ] || return 0
  done
  return 1
}

# e2e_held_back KEYLINE: true for the name of a key that Windows Installer
# leaves behind empty: one of E2E_STATE_CONTAINERS, or a direct subkey of one
# of E2E_STATE_VALUED.
e2e_held_back() {
  local key child
  for key in "${E2E_STATE_CONTAINERS[@]}"; do
    [ "$1" != "HKEY_LOCAL_MACHINE\\$key" ] || return 0
  done
  for key in "${E2E_STATE_VALUED[@]}"; do
    child=${1#"HKEY_LOCAL_MACHINE\\$key\\"}
    [ "$child" = "$1" ] || [[ $child == *\\* ]] || return 0
  done
  return 1
}

# e2e_state_tree tree|records|values KEY: for e2e_prefix_state, HKLM\KEY and
# what is under it: as reg query prints it ("none" without the key); or so,
# without the blank lines and without the names of the keys e2e_held_back
# holds back while they hold no values, and nothing without the key; or only
# its values, one a line after its key's name. False when it could not be
# read.
e2e_state_tree() {
  local line current='' held=''
  tool_serve svcprobe reg-query-tree "$2"
  case $? in
    0) ;;
    4) E2E_REPLY='' ;;
    *) return 1 ;;
  esac
  printf '%s of %s:\n' "$1" "$2"
  case $1 in
    tree) printf '%s\n' "${E2E_REPLY:-none}" ;;
    records)
      while IFS= read -r line; do
        [ -n "$line" ] || continue
        if [[ $line == HKEY_* ]]; then
          held=''
          if e2e_held_back "$line"; then
            held=$line  # printed with its first value
            continue
          fi
        elif [ -n "$held" ]; then
          printf '%s\n' "$held"
          held=''
        fi
        printf '%s\n' "$line"
      done <<<"$E2E_REPLY"
      ;;
    values)
      while IFS= read -r line; do
        case $line in
          HKEY_*) current=$line ;;
          '') ;;
          *) printf '%s:%s\n' "$current" "$line" ;;
        esac
      done <<<"$E2E_REPLY"
      ;;
  esac
}

# e2e_on_cleanup COMMAND [ARGS...]: a command the test's cleanup runs, for what
# the test makes outside its work folder (a file in the prefix, another
# service, an installed package); run even when the test was killed, by its
# cleanup test or by the next test in the prefix (in a lane, whose prefix is
# copied anew after a killed test, by nobody). It must do no harm when there
# is nothing to undo.
e2e_on_cleanup() {
  printf '%q ' "$@" >>"$E2E_WORK/leftovers"
  printf '\n' >>"$E2E_WORK/leftovers"
}

# e2e_plant FILE DEST: copies FILE to DEST outside the work folder (into the
# prefix's Windows folders, say), to be removed by the test's cleanup.
e2e_plant() {
  e2e_on_cleanup rm -f "$2"
  cp "$1" "$2"
}

# e2e_remove_leftovers WORKDIR...: runs, once, the cleanup commands that the
# tests of those work folders noted in this prefix (a test of another prefix
# may be running).
e2e_remove_leftovers() {
  local dir command
  for dir in "$@"; do
    [ -f "$dir/leftovers" ] && [ "$(cat "$dir/prefix" 2>/dev/null)" = "$WINEPREFIX" ] || continue
    while IFS= read -r command; do eval "$command" </dev/null >/dev/null 2>&1; done <"$dir/leftovers"
    rm -f "$dir/leftovers"
  done
}

# The service's entry under HKLM, as svcprobe's reg-query prints it (in reg
# query's layout, one value a line); exit code 4 when there is none. A request
# to the serving tool, not a launch of reg.exe.
readonly SERVICE_KEY="System\\CurrentControlSet\\Services\\$SERVICE"
service_entry() { probe reg-query "$SERVICE_KEY" 2>/dev/null; }
no_service_entry() { key_absent "$SERVICE_KEY"; }
# key_absent KEY: true when HKLM\KEY does not exist (svcprobe's exit code
# 4), false when it does (0). A lookup that could not look (any other code: 3
# from svcprobe, 2 for a broken request, 1 for a failed launch) says so and
# is false too: a check for absence fails on it.
key_absent() {
  tool_ask svcprobe reg-exists "$1"
  local code=$?
  case $code in
    0) return 1 ;;
    4) return 0 ;;
  esac
  printf '%s: could not look for HKLM\\%s: svcprobe exit code %s\n' "$E2E_NAME" "$1" "$code"
  return 1
}
# entry_value ENTRY NAME: one value of an entry as service_entry printed it.
entry_value() {
  local line pattern="^ *$2 *REG_[A-Z_]* *(.*)$"
  while IFS= read -r line; do
    [[ $line =~ $pattern ]] && printf '%s\n' "${BASH_REMATCH[1]}"
  done <<<"$1"
}

# Leaves no service entry behind, running or not.
svc_remove_any() { tool_run svcprobe remove "$SERVICE" "$SVC_REMOVE_TIMEOUT_MS" >/dev/null; }

# The service's event source, under HKLM: its values one a line, "NAME TYPE
# DATA" in the order they were set, or "none" without the key; a line no
# check expects, and exit code 1, when the key could not be read. One request.
readonly EVENT_SOURCE_KEY="System\\CurrentControlSet\\Services\\EventLog\\Application\\$SERVICE"
event_source() {
  local line code pattern='^ +([^ ]+) +(REG_[A-Z_]+) +(.*)$'
  tool_ask svcprobe reg-query "$EVENT_SOURCE_KEY"
  code=$?
  case $code in
    0) ;;
    4) echo none; return 0 ;;
    *) printf 'could not look: svcprobe exit code %s\n' "$code"; return 1 ;;
  esac
  while IFS= read -r line; do
    [[ $line =~ $pattern ]] && printf '%s %s %s\n' "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}"
  done <<<"$E2E_REPLY"
}
# source_of PATH [TYPES]: event_source's lines for a source that names the
# executable at PATH (a Windows path) as its message file, with TYPES (default
# 0x7: errors, warnings and information), as -i and the package register it.
source_of() { printf 'EventMessageFile REG_EXPAND_SZ %s\nTypesSupported REG_DWORD %s\n' "$1" "${2:-0x7}"; }
# Leaves no event source behind.
event_source_remove_any() { tool_run svcprobe reg-delete "$EVENT_SOURCE_KEY" >/dev/null; }

# --- the tools, serving ------------------------------------------------------

# Each serving tool reads requests from a FIFO and writes replies to another.
# The tool holds both FIFOs open read-write, so that it never sees their end
# and never writes to a FIFO nobody reads. This shell opens them only for one
# request at a time, within the request's own redirections: no Wine process
# that the test starts (another tool, the service, a new wineserver) ever
# inherits a descriptor of a tool's channel.
#
# A request is "ID<TAB>WORD<TAB>...", the id this shell's own; the tool answers
# "@@< ID" as it reads it, then the output, then "@@ ID CODE". A reply is taken
# by its id, never by its position. A request is written once and never sent
# again: a tool that does not take it or answer it in time is a fault of the
# test run, reported with what /proc shows of the tool and its FIFOs, and the
# test fails (e2e_finish). The limits below are guards against a hang, not
# waits: a request waits at most 30 s by itself (svcprobe's start and stop).
readonly TOOL_TAKEN_TIMEOUT_S=$((10 * TIME_SCALE))
readonly TOOL_REPLY_TIMEOUT_S=$((60 * TIME_SCALE))
# How often a wait for a reply looks whether the tool still runs.
readonly TOOL_ALIVE_CHECK_S=1
# How long a request waits for its turn to be sent (another job of this test
# sending one to the same tool), in seconds; then it is not sent (code 255).
readonly TOOL_TURN_WAIT_S=0.05
E2E_REQUEST_COUNT=0

# tool_server_start TOOL: TOOL.exe from the work folder serving requests that
# come through two FIFOs; its error output goes to a file that each request
# passes on. A third FIFO holds the turn to send a request: one byte, which a
# sender reads before it writes its request and writes back once it has the
# reply. The tool's process holds that FIFO open too, so that the byte stays
# while no request is going on (a FIFO nobody holds drops what it holds).
tool_server_start() {
  local tool=$1 dir="$E2E_WORK/servers"
  mkfifo "$dir/$tool.in" "$dir/$tool.out" "$dir/$tool.turn"
  : >"$dir/$tool.err"
  # Not a job of this shell, so that a test's plain "wait" never waits for it;
  # exec: its id is the Wine process's own, which the cleanup ends by that id.
  # The FIFOs are opened before the fork, in a subshell this shell waits for:
  # when the first request goes out, the tool already holds them. (Opened by
  # the tool's own process after the fork, they could still be closed then; a
  # request written to a FIFO that nobody else holds is thrown away with it.)
  # The tool's own redirections name its standard input: without one, bash
  # gives a background command /dev/null.
  (
    exec 3<>"$dir/$tool.in" 4<>"$dir/$tool.out" 5<>"$dir/$tool.turn"
    printf t >&5
    (exec "$WINELOADER" "$E2E_WORK/sim/$tool.exe" serve 0<&3 1<&4 3<&- 4<&- 2>>"$dir/$tool.err") &
    echo $! >"$dir/$tool.pid"
  )
  E2E_SERVER_PID[$tool]=$(<"$dir/$tool.pid")
}

# tool_servers_check: each tool answers a request that touches nothing, then
# a first request that reaches what its later ones use (the service control
# manager, the simulators' state).
tool_servers_check() {
  local tool
  for tool in svcprobe boardtool clocktool; do tool_serve "$tool" ping >/dev/null; done
  tool_serve svcprobe query "$SERVICE" >/dev/null
  tool_serve boardtool show >/dev/null
  tool_serve clocktool show >/dev/null
}

# e2e_restart_tools: the tools serving again, after a test ended every process
# of its prefix (wine_stop_server) and began a new session.
e2e_restart_tools() {
  # The tools ended with every other process of the prefix: their process ids
  # are forgotten, not signalled, since a free id may be given to a new process.
  E2E_SERVER_PID=()
  rm -f "$E2E_WORK"/servers/*.in "$E2E_WORK"/servers/*.out "$E2E_WORK"/servers/*.turn "$E2E_WORK"/servers/*.failed
  tool_server_start svcprobe
  tool_server_start boardtool
  tool_server_start clocktool
  tool_servers_check
}

# tool_servers_stop: the serving tools ended; false when one still runs after
# TOOL_END_TIMEOUT_S.
readonly TOOL_END_TIMEOUT_S=$((5 * TIME_SCALE))
tool_servers_stop() {
  local tool pid pids=() deadline=$((SECONDS + TOOL_END_TIMEOUT_S))
  for tool in "${!E2E_SERVER_PID[@]}"; do
    # One that failed was ended then (tool_fault); its id may be another's now.
    [ ! -e "$E2E_WORK/servers/$tool.failed" ] || continue
    pid=${E2E_SERVER_PID[$tool]}
    kill "$pid" 2>/dev/null && pids+=("$pid")
  done
  E2E_SERVER_PID=()
  for pid in "${pids[@]}"; do
    while kill -0 "$pid" 2>/dev/null; do
      [ "$SECONDS" -lt "$deadline" ] || return 1
      sleep 0.05
    done
  done
}

# tool_serve TOOL ARGS...: ARGS run by TOOL's serving process; its output in
# E2E_REPLY (nothing printed), its error output passed on, its exit code. 255
# when the request was not sent: no tool serving (not started, or ended after
# a fault), or the tool busy with a request of another job of this test (a
# background press, say). 254 when it was sent and the tool did not take it or
# answer it in time: a fault, reported, never sent again. Bash builtins only:
# under emulation each process a request started cost about as much as the
# request itself.
tool_serve() {
  local tool=$1 dir="$E2E_WORK/servers"
  shift
  E2E_REPLY=''
  local pid=${E2E_SERVER_PID[$tool]:-}
  [ -n "$pid" ] && [ ! -e "$dir/$tool.failed" ] && kill -0 "$pid" 2>/dev/null || return 255
  E2E_REQUEST_COUNT=$((E2E_REQUEST_COUNT + 1))
  # Unique among this test's shells: a background job counts on from its copy.
  local id="$BASHPID.$E2E_REQUEST_COUNT" code turn request ifs=$IFS
  IFS=$'\t'
  request="$id$IFS$*"
  IFS=$ifs
  {
    IFS= read -r -N 1 -t "$TOOL_TURN_WAIT_S" -u 7 turn || return 255
    # The reply FIFO is open before the request goes out; neither open blocks.
    printf '%s\n' "$request" 1<>"$dir/$tool.in"
    tool_reply "$tool" "$pid" "$id" "$*"
    code=$?
    printf '%s' "$turn" >&7
  } 7<>"$dir/$tool.turn" 8<>"$dir/$tool.out"
  if [ -s "$dir/$tool.err" ]; then
    cat "$dir/$tool.err" >&2
    : >"$dir/$tool.err"
  fi
  return "$code"
}

# tool_reply TOOL PID ID REQUEST: the output of reply ID, read from fd 8, in
# E2E_REPLY; returns its exit code, or reports the fault and returns 254.
tool_reply() {
  local tool=$1 pid=$2 id=$3 request=$4 line='' part taken='' limit=$TOOL_TAKEN_TIMEOUT_S
  local start=$SECONDS
  E2E_REPLY=''
  while :; do
    if IFS= read -r -t "$TOOL_ALIVE_CHECK_S" -u 8 part; then
      line+=$part
      case $line in
        "@@< $id") taken=$SECONDS; limit=$TOOL_REPLY_TIMEOUT_S ;;
        "@@ $id "*) return "${line##* }" ;;
        *) if [ -n "$taken" ]; then
             E2E_REPLY+=$line$'\n'
           else
             tool_fault "$tool" "$pid" "$request" "an unexpected line before the request was taken: $line"
             return 254
           fi ;;
      esac
      line=''
      continue
    fi
    # A timed-out read keeps what it read of a line: the rest follows.
    line+=$part
    if ! kill -0 "$pid" 2>/dev/null; then
      tool_fault "$tool" "$pid" "$request" "the tool ended $((SECONDS - start)) s after the request was sent"
      return 254
    fi
    if [ $((SECONDS - ${taken:-$start})) -ge "$limit" ]; then
      if [ -n "$taken" ]; then
        tool_fault "$tool" "$pid" "$request" "taken, but not answered within $limit s"
      else
        tool_fault "$tool" "$pid" "$request" "not taken within $limit s"
      fi
      return 254
    fi
  done
}

# tool_fault TOOL PID REQUEST WHAT: reports a request the tool did not take or
# answer, with what /proc shows; the test fails, and the tool serves no more.
tool_fault() {
  local tool=$1 pid=$2 dir="$E2E_WORK/servers" report
  report=$(
    printf 'e2e: %s (pid %s), request "%s": %s\n' "$tool" "$pid" "$3" "$4"
    python3 "$VEXA_SOURCE/tests/e2e/channel_report.py" "$pid" "$dir/$tool.in" "$dir/$tool.out" 2>&1
  )
  printf '%s\n' "$report" >&2
  printf '%s\n' "$report" >>"$E2E_WORK/channel-faults"
  : >"$dir/$tool.failed"
  # A tool that still runs is stuck, and is ended; one that has ended is not
  # signalled, since its id may be given to a new process.
  ! kill -0 "$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null
}

# tool_run TOOL ARGS...: served when it can be, else a launch of its own; a
# request that a tool took and did not answer is not run again. A test's
# launches in place of a request are listed in its work folder ("launched").
tool_run() {
  tool_ask "$@"
  local code=$?
  # Printed only once the whole reply is out of the FIFO: a reader that stops
  # early (a "| head", say) cannot leave the rest of it for the next request.
  printf '%s' "$E2E_REPLY"
  return "$code"
}

# tool_ask TOOL ARGS...: tool_run with the output in E2E_REPLY, not printed,
# for the helpers below that read a value out of it without a process more.
tool_ask() {
  local tool=$1 code
  shift
  tool_serve "$tool" "$@"
  code=$?
  [ "$code" -eq 255 ] || return "$code"
  [ -z "${E2E_WORK:-}" ] || printf '%s %s\n' "$tool" "$*" >>"$E2E_WORK/launched"
  # The x keeps the output's last line ends, which $(...) drops.
  E2E_REPLY=$(tool_launch "$tool" "$@"; code=$?; printf x; exit "$code")
  code=$?
  E2E_REPLY=${E2E_REPLY%x}
  return "$code"
}

# tool_launch TOOL ARGS...: always a process of its own, e.g. for presses that
# run in the background beside other requests.
tool_launch() {
  local tool=$1 exe="$E2E_WORK/sim/$1.exe"
  shift
  [ -f "$exe" ] || exe="$VEXA_BUILD/tests/bin/$tool.exe"  # before e2e_init, or without it
  wine "$exe" "$@" </dev/null | tr -d '\r'
}

# clock, board, probe ARGS...: clocktool, boardtool or svcprobe with ARGS, their
# output without carriage returns. (This library itself calls tool_run, so
# that a script's own probe does not change it.)
clock() { tool_run clocktool "$@"; }
board() { tool_run boardtool "$@"; }
probe() { tool_run svcprobe "$@"; }
board_launch() { tool_launch boardtool "$@"; }
clock_launch() { tool_launch clocktool "$@"; }

# clock_registered yes|no
clock_registered() {
  local verb=register
  [ "$1" = yes ] || verb=unregister
  clock "$verb" "$SIM_DLL_WINDOWS" >/dev/null
}

# clock_applied: the frequencies the clock was given, in Hz, on one line.
clock_applied() {
  local code hz
  tool_ask clocktool applied
  code=$?
  hz=${E2E_REPLY%$'\n'}
  printf '%s\n' "${hz//$'\n'/ }"
  return "$code"
}

# board_value KEY: one value of "boardtool show"; clock_value KEY likewise.
board_value() { tool_ask boardtool show; reply_values "$1"; }
clock_value() { tool_ask clocktool show; reply_values "$1"; }

# board_values KEY...: several values of one "boardtool show", joined by "/";
# clock_values KEY... likewise.
board_values() { tool_ask boardtool show; reply_values "$@"; }
clock_values() { tool_ask clocktool show; reply_values "$@"; }

# reply_values KEY...: the values of KEY=VALUE lines of E2E_REPLY, joined by
# "/" (the last line of a key counts; a missing key gives an empty value).
reply_values() {
  local line key out='' separator=''
  local -A value=()
  while IFS= read -r line; do
    [[ $line == ?*=* ]] && value[${line%%=*}]=${line#*=}
  done <<<"$E2E_REPLY"
  for key in "$@"; do
    out+="$separator${value[$key]:-}"
    separator=/
  done
  printf '%s\n' "$out"
}

# ms_of SECONDS: whole or decimal seconds in milliseconds.
ms_of() {
  local whole=${1%%.*} fraction=000
  [ "$1" = "$whole" ] || fraction=${1#*.}000
  printf '%d\n' $((${whole:-0} * 1000 + 10#${fraction:0:3}))
}

# install_dir NAME [KPX]: a folder with Vexaclkd.exe and, unless KPX is
# "none", a Kpx.dll (default the full simulator; "without-NAME" for one that
# lacks an entry point). Prints the folder.
install_dir() {
  local dir="$E2E_WORK/$1" kpx=${2:-full}
  mkdir -p "$dir"
  cp "$VEXA_BUILD/Vexaclkd.exe" "$dir/"
  case "$kpx" in
    none) ;;
    full) cp "$VEXA_BUILD/sim/board/Kpx.dll" "$dir/" ;;
    *) cp "$VEXA_BUILD/sim/board/$kpx/Kpx.dll" "$dir/" ;;
  esac
  printf '%s\n' "$dir"
}

# run_exe EXE WORKDIR [ARGS...]: runs the executable from WORKDIR; its
# stdout bytes go to $E2E_WORK/stdout, its exit code to RUN_RC. Its error
# output, empty unless Wine could not run it to its end, is passed on when
# the exit code is not 0, so that the failing check shows why.
run_exe() {
  local exe=$1 workdir=$2
  shift 2
  RUN_RC=0
  # Wine's error messages on: a run that ends before main (seen rarely: exit
  # code 1, nothing printed, the log not reset) then says what Wine saw.
  (cd "$workdir" && WINEDEBUG=-all,err+all wine "$exe" "$@" </dev/null >"$E2E_WORK/stdout" 2>"$E2E_WORK/stderr") ||
    RUN_RC=$?
  if [ "$RUN_RC" -ne 0 ]; then
    if [ -s "$E2E_WORK/stderr" ]; then
      printf 'e2e: %s %s ended with exit code %s, and wrote:\n' "${exe##*/}" "$*" "$RUN_RC" >&2
      cat "$E2E_WORK/stderr" >&2
    elif [ ! -s "$E2E_WORK/stdout" ]; then
      printf 'e2e: %s %s ended with exit code %s, printing nothing, Wine no error\n' "${exe##*/}" "$*" "$RUN_RC" >&2
    fi
  fi
}

# --- the service -------------------------------------------------------------

# svc_state: the service's current state number, or "none" without an entry.
svc_state() { svc_fields STATE; }

# svc_field NAME: a field of "sc query", e.g. SERVICE_EXIT_CODE (CHECKPOINT
# and WAIT_HINT in hex, as sc shows them).
svc_field() { svc_fields "$1"; }

# svc_fields NAME...: several fields of one query, joined by "/", e.g.
# "svc_fields WIN32_EXIT_CODE SERVICE_EXIT_CODE" gives 0/0. The query is one
# line, the fields named as "sc query" names them (STATE=4 TYPE=16
# WIN32_EXIT_CODE=0 SERVICE_EXIT_CODE=0 CHECKPOINT=0x0 WAIT_HINT=0x0), or
# STATE=none without an entry.
svc_fields() {
  local line name value out='' separator=''
  tool_ask svcprobe query "$SERVICE"
  line=" $E2E_REPLY"
  for name in "$@"; do
    value=''
    [[ $line =~ \ $name=([^ ]*) ]] && value=${BASH_REMATCH[1]}
    out+="$separator$value"
    separator=/
  done
  printf '%s\n' "$out"
}

# svc_wait STATE SECONDS [start|stop]: true once the service is in STATE (a
# number, "none" for no entry, or several joined by commas) within SECONDS,
# stretched under emulation as a start (when STATE includes running, or when
# told) or as a stop.
svc_wait() {
  local kind=${3:-stop} scale
  case ",$1," in *",$SVC_RUNNING,"*) kind=start ;; esac
  scale=$STOP_BOUND_SCALE
  [ "$kind" = stop ] || scale=$START_BOUND_SCALE
  tool_run svcprobe wait "$SERVICE" "$1" "$(($(ms_of "$2") * scale))" >/dev/null
}

# svc_start, svc_stop: the start or the stop control, without waiting. A start
# that the service control manager refuses says why, on the error output.
svc_start() { tool_run svcprobe send-start "$SERVICE" >/dev/null; }
svc_stop() { tool_run svcprobe send-stop "$SERVICE" >/dev/null 2>&1; }

# --- the activity log ----------------------------------------------------------

# log_bytes DIR: the activity log beside DIR's executable, as stored.
log_bytes() { cat "$1/Satae.dat" 2>/dev/null || true; }

# wait_log_lines DIR N SECONDS: true once the log holds at least N lines.
wait_log_lines() { tool_run svcprobe wait-log "$(wine_path "$1")\\Satae.dat" "$2" "$(($(ms_of "$3") * START_BOUND_SCALE))" 2>/dev/null; }

# crlf TEXT: TEXT (with \n escapes) as Windows stores it, each line feed as CR LF.
# In the shell: these run thousands of times a run, and each program started
# costs about 15 ms of processor time under emulation.
crlf() {
  local text
  printf -v text '%b' "$1"
  [ -n "$text" ] || return 0
  text=${text//$'\n'/$'\r\n'}
  [[ $text == *$'\n' ]] || text+=$'\r'  # an unfinished last line too
  printf '%s' "$text"
}

# exact_bytes FILE: the file's bytes (nothing if it is missing) and a closing
# "|", so that $(...) keeps trailing line ends; crlf_exact TEXT is the twin
# for an expected text.
exact_bytes() {
  local bytes=''
  { IFS= read -r -d '' bytes <"$1"; } 2>/dev/null
  printf '%s|' "$bytes"
}
crlf_exact() { crlf "$1"; printf '|'; }

# long_dir BASE LENGTH: creates and prints a folder under BASE whose path, as
# Windows programs see it (Z:...), is exactly LENGTH characters long.
long_dir() {
  local dir rest part
  dir=$(readlink -f "$1")
  rest=$(($2 - 2 - ${#dir}))
  while [ "$rest" -gt 0 ]; do
    part=$((rest - 1 > 200 ? 200 : rest - 1))
    [ $((rest - part - 1)) -ne 1 ] || part=$((part - 1))  # never leave a lone separator
    dir="$dir/$(printf "%${part}s" "" | tr ' ' L)"
    rest=$((rest - part - 1))
  done
  mkdir -p "$dir"
  printf '%s\n' "$dir"
}

# --- the event reports ---------------------------------------------------------

# event_mark: where the session's log ends now, for event_records.
event_mark() { { wc -c <"$WINEPREFIX.session.log"; } 2>/dev/null || echo 0; }

# event_records [FROM]: the event reports printed to the session's log since
# FROM (event_mark; default the test's start), one a line, oldest first:
# TYPE|ID|SEVERITY|STRING... (see event_records.py), e.g.
# "information|101|informational|100.100". Read once the service has stopped:
# its stopped state comes after its last report.
event_records() {
  python3 "$VEXA_SOURCE/tests/e2e/event_records.py" "$WINEPREFIX.session.log" "${1:-$E2E_SESSION_LOG_START}"
}

# --- checks ------------------------------------------------------------------

# expect_eq LABEL ACTUAL EXPECTED
expect_eq() {
  if [ "$2" == "$3" ]; then
    E2E_PASSED=$((E2E_PASSED + 1))
  else
    E2E_FAILED=$((E2E_FAILED + 1))
    printf 'FAIL %s: %s\n  expected: %q\n  actual:   %q\n' "$E2E_NAME" "$1" "$3" "$2"
  fi
}

# expect LABEL COMMAND...: the command succeeds.
expect() {
  local label=$1
  shift
  if "$@"; then
    E2E_PASSED=$((E2E_PASSED + 1))
  else
    E2E_FAILED=$((E2E_FAILED + 1))
    printf 'FAIL %s: %s\n' "$E2E_NAME" "$label"
  fi
}

e2e_finish() {
  if [ -s "$E2E_WORK/channel-faults" ]; then
    E2E_FAILED=$((E2E_FAILED + 1))
    printf 'FAIL %s: a test tool did not take or answer a request\n' "$E2E_NAME"
    sed 's/^/  /' "$E2E_WORK/channel-faults"
  fi
  # A service that died before it reported, a program Wine could not start:
  # only the session's log tells.
  if [ "$E2E_FAILED" -ne 0 ] && [ -s "$WINEPREFIX.session.log" ]; then
    local messages
    messages=$(tail -c +"$((E2E_SESSION_LOG_START + 1))" "$WINEPREFIX.session.log")
    [ -z "$messages" ] || printf "Wine's messages in the session during this test (%s):\n%s\n" \
      "$WINEPREFIX.session.log" "$messages"
  fi
  printf '%s: %d passed, %d failed\n' "$E2E_NAME" "$E2E_PASSED" "$E2E_FAILED"
  [ "$E2E_FAILED" -eq 0 ] || return 1
  E2E_ALL_PASSED=1
}
