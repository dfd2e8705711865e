#!/usr/bin/env python3
"""Where the guest's processor time goes during a test run: samples /proc until told to stop.

Usage: profile.py OUT. Every SAMPLE_PERIOD_S it reads each process's processor time so
far; on SIGTERM it writes to OUT the processor seconds (and those of them spent in the
kernel), process count and longest lifetime per program, the largest first. A Wine
process is named by its Windows program (services.exe, msiexec.exe, Vexaclkd.exe), a
Linux one by its executable.
A second table sums the Wine processes per prefix (its wineserver included), which
is per group of tests.
A process's last sample counts: what it used after that, up to a period, is missed,
as is a process that starts and ends between two samples; of a process already running
at the first sample, only what it used since. A line says how much of the processors'
busy time the programs' table holds.
"""
import os
import signal
import sys
import time

SAMPLE_PERIOD_S = 0.5
TICKS_PER_S = os.sysconf("SC_CLK_TCK")


def program_of(pid):
    """The program a process runs, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return None
    if not args:
        return None
    # Wine shows the Windows command line: "C:\windows\system32\services.exe",
    # or the loader first, then the program.
    for arg in args[:2]:
        name = arg.replace("\\", "/").rsplit("/", 1)[-1]
        if name.lower().endswith((".exe", ".com")):
            return name
    first = args[0].rsplit("/", 1)[-1]
    if first in ("bash", "sh", "python3", "env") and len(args) > 1:
        return f"{first} {args[1].rsplit('/', 1)[-1]}"
    return first


def prefix_of(pid):
    """The Wine prefix a process runs in (its WINEPREFIX's last two parts), or "-"."""
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            for var in f.read().split(b"\0"):
                if var.startswith(b"WINEPREFIX="):
                    return "/".join(var[11:].decode(errors="replace").rstrip("/").split("/")[-2:])
    except OSError:
        pass
    return "-"


def times_of(pid):
    """A process's user and system ticks so far and its start time, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # utime, stime and starttime: fields 14, 15 and 22 of stat, counted after the
    # closing parenthesis of the command name.
    return (int(fields[11]), int(fields[12])), fields[19]


def cpu_totals():
    """The whole system's processor ticks so far per kind (the "cpu" line of /proc/stat)."""
    with open("/proc/stat") as f:
        fields = f.readline().split()
    kinds = ("user", "nice", "system", "idle", "iowait", "irq", "softirq", "steal")
    return dict(zip(kinds, (int(v) for v in fields[1:9])))


def main():
    out = sys.argv[1]
    seen = {}  # (pid, start time) -> [program, (user, system) ticks, first seen, last seen, prefix]
    before = {}  # what the processes already running had used before the first sample
    first_sample = True
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    started = time.monotonic()
    system_before = cpu_totals()
    while not stopping:
        now = time.monotonic() - started
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            times = times_of(entry)
            if times is None:
                continue
            ticks, start = times
            key = (entry, start)
            record = seen.get(key)
            if record is None:
                program = program_of(entry)
                if program is None:
                    continue
                record = seen[key] = [program, ticks, now, now, prefix_of(entry)]
                if first_sample:
                    before[key] = ticks
            earlier = before.get(key, (0, 0))
            record[1] = (ticks[0] - earlier[0], ticks[1] - earlier[1])
            record[3] = now
        first_sample = False
        time.sleep(SAMPLE_PERIOD_S)

    system_after = cpu_totals()
    totals = {}
    prefixes = {}
    for program, (user, system), first, last, prefix in seen.values():
        total = totals.setdefault(program, [0, 0, 0, 0.0])
        total[0] += user + system
        total[1] += system
        total[2] += 1
        total[3] = max(total[3], last - first)
        if prefix != "-":
            per_prefix = prefixes.setdefault(prefix, [0, 0])
            per_prefix[0] += user + system
            per_prefix[1] += 1
    with open(out, "w") as f:
        f.write(f"# {time.monotonic() - started:.0f} s sampled; all processors, s: ")
        f.write(" ".join(f"{kind} {(system_after[kind] - system_before[kind]) / TICKS_PER_S:.0f}"
                         for kind in system_after) + "\n")
        busy = sum(system_after[kind] - system_before[kind]
                   for kind in system_after if kind not in ("idle", "iowait", "steal"))
        listed = sum(total[0] for total in totals.values())
        f.write(f"# the programs' table: {listed / TICKS_PER_S:.0f} s"
                f" of the {busy / TICKS_PER_S:.0f} s the processors were busy (the rest: what"
                " processes used after their last sample, processes that started and ended"
                " between two samples, and the kernel's own work)\n")
        f.write("# processor s, of which in the kernel, processes, longest life s, program\n")
        for program, (ticks, system, count, longest) in sorted(totals.items(),
                                                               key=lambda t: -t[1][0]):
            f.write(f"{ticks / TICKS_PER_S:9.1f} {system / TICKS_PER_S:9.1f} {count:6d}"
                    f" {longest:8.1f}  {program}\n")
        f.write("\n# per Wine prefix: processor s, processes, prefix\n")
        for prefix, (ticks, count) in sorted(prefixes.items(), key=lambda t: -t[1][0]):
            f.write(f"{ticks / TICKS_PER_S:9.1f} {count:6d}  {prefix}\n")


if __name__ == "__main__":
    main()
