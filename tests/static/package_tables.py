#!/usr/bin/env python3
"""The built package's tables, read with msiinfo, against the rules the package
relies on: each rule a function that names what it finds broken. Each rule is
also shown to catch its fault, on a copy of the package broken with msibuild.
Needs VEXA_MSI (the package), VEXA_MSI_ARCH (x86 or x64), VEXA_EXE (the
executable it ships), VEXA_VERSION and VEXA_SOURCE."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

PACKAGE = os.environ.get("VEXA_MSI", "")
ARCH = os.environ.get("VEXA_MSI_ARCH", "")
EXE = os.environ.get("VEXA_EXE", "")
VERSION = os.environ.get("VEXA_VERSION", "")
SOURCE = os.environ.get("VEXA_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))

# CustomAction types (the Type column's bits; an error action is a type of its own).
SOURCE_MASK = 0x3F
ERROR_ACTION = 19
CONTINUE_ON_FAILURE = 0x40
IN_SCRIPT = 0x400
ROLLBACK = 0x100
COMMIT = 0x200
NO_IMPERSONATE = 0x800
# Upgrade attributes.
ONLY_DETECT = 2
VERSION_MIN_INCLUSIVE = 256
VERSION_MAX_INCLUSIVE = 512
# ServiceControl events.
STOP_ON_INSTALL = 0x2
STOP_ON_UNINSTALL = 0x20
POLICY_KEY = "Software\\Policies\\Microsoft\\Windows\\Installer"
HKLM = 2

# Each step that changes the service, and the rollback action that undoes it.
STEP_ROLLBACKS = {
    "SaveAndStop": "RollbackStart",          # the stop: started again if it ran
    "DeleteServiceEntry": "RollbackEntry",   # the uninstall's deletion: made again
    "CreateServiceEntry": "RollbackEntry",   # made or updated: deleted or put back
    "StartAgain": "RollbackStop",            # the start: stopped again
}
# The package's steps by the switch they run: the one that notes the entry's
# state before anything changes, and the one that deletes the notes (which
# changes nothing of the service: a plain step of it needs no rollback).
NOTE_COMMAND = "--package-save-stop"
FORGET_COMMAND = "--package-forget"
# Runs of the package: the properties a run has, with the component's action
# state ($ServiceExecutable: 3 being installed, 2 being removed).
RUNS = {
    "install": {"$ServiceExecutable": "3"},
    "repair": {"Installed": "00:00:00", "REINSTALL": "ALL", "$ServiceExecutable": "3"},
    "uninstall": {"Installed": "00:00:00", "REMOVE": "ALL", "$ServiceExecutable": "2"},
}
# The installer's own mark that rollback is disabled, among the ways to disable it.
ROLLBACK_DISABLED_MARK = "RollbackDisabled property"


def service_name():
    with open(os.path.join(SOURCE, "service", "service_worker.h"), encoding="utf-8") as header:
        return re.search(r'kServiceName\[\] = "([^"]*)"', header.read()).group(1)


def table(package, name):
    """The rows of a table as dictionaries by column name; none if it is empty."""
    out = subprocess.run(["msiinfo", "export", package, name], check=True,
                         capture_output=True, text=True).stdout
    lines = [line.rstrip("\r") for line in out.split("\n") if line.rstrip("\r")]
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[3:]]


class Tables:
    def __init__(self, package):
        self.package = package
        self.actions = {row["Action"]: row for row in table(package, "CustomAction")}
        self.execute = {row["Action"]: row for row in table(package, "InstallExecuteSequence")}
        self.ui = {row["Action"]: row for row in table(package, "InstallUISequence")}
        self.properties = {row["Property"]: row["Value"] for row in table(package, "Property")}
        self.upgrade = table(package, "Upgrade")
        self.launch = [row["Condition"] for row in table(package, "LaunchCondition")]
        self.searches = {row["Property"]: row["Signature_"] for row in table(package, "AppSearch")}
        self.locators = {row["Signature_"]: row for row in table(package, "RegLocator")}
        self.service_control = table(package, "ServiceControl")
        self.files = {row["File"]: row for row in table(package, "File")}
        self.file_hashes = table(package, "MsiFileHash")

    def sequence(self, action):
        return int(self.execute[action]["Sequence"]) if action in self.execute else None


def condition_terms(condition):
    """The alternatives of a condition written as "A OR B OR ...", spaces normalized."""
    return {" ".join(term.split()) for term in condition.split(" OR ")} if condition else {""}


# --- Conditions: enough of Windows Installer's condition syntax for launch
# conditions (properties, strings, numbers, = <> ~= < > <= >=, NOT, AND, OR,
# parentheses), evaluated against a set of properties.
TOKEN = re.compile(r'\s*(?:(\()|(\))|"([^"]*)"|(~?(?:<>|<=|>=|=|<|>))|(-?\d+)|([A-Za-z_#$!&?][\w.]*))')


def tokens(text):
    at, out = 0, []
    while text[at:].strip():
        match = TOKEN.match(text, at)
        if not match:
            raise ValueError(f"cannot read condition at: {text[at:]}")
        left, right, string, operator, number, name = match.groups()
        if left or right:
            out.append(("paren", left or right))
        elif string is not None:
            out.append(("value", string))
        elif operator:
            out.append(("op", operator))
        elif number:
            out.append(("value", int(number)))
        elif name.upper() in ("NOT", "AND", "OR"):
            out.append(("word", name.upper()))
        else:
            out.append(("name", name))
        at = match.end()
    return out


def evaluate(condition, properties):
    """True when the condition holds with these properties (unset ones empty)."""
    items = tokens(condition)
    at = 0

    def peek():
        return items[at] if at < len(items) else (None, None)

    def take():
        nonlocal at
        at += 1
        return items[at - 1]

    def value():
        """An operand: a property's value is a string, read as an integer
        only where it is compared with an integer."""
        kind, text = take()
        if kind == "name":
            return ("property", properties.get(text, ""))
        if kind == "value":
            return ("integer" if isinstance(text, int) else "string", text)
        raise ValueError(f"unexpected {text} in {condition}")

    def as_integer(operand):
        kind, text = operand
        if kind == "property" and re.fullmatch(r"-?\d+", text):
            return int(text)
        return text if kind == "integer" else None

    def compare(left, operator, right):
        if "integer" in (left[0], right[0]) or (re.fullmatch(r"-?\d+", str(left[1]))
                                                and re.fullmatch(r"-?\d+", str(right[1]))
                                                and left[0] == right[0] == "property"):
            left, right = as_integer(left), as_integer(right)
            if left is None or right is None:
                return operator.lstrip("~") == "<>"
        else:
            left, right = left[1], right[1]
        if operator.startswith("~"):
            left, right, operator = str(left).lower(), str(right).lower(), operator[1:]
        return {"=": left == right, "<>": left != right, "<": left < right, ">": left > right,
                "<=": left <= right, ">=": left >= right}[operator]

    def term():
        if peek() == ("word", "NOT"):
            take()
            return not term()
        if peek() == ("paren", "("):
            take()
            result = either()
            if take() != ("paren", ")"):
                raise ValueError(f"unbalanced {condition}")
            return result
        left = value()
        if peek()[0] == "op":
            return compare(left, take()[1], value())
        # A property alone is true when it has a value, "0" too.
        return left[1] not in ("", 0)

    def both():
        result = term()
        while peek() == ("word", "AND"):
            take()
            result = term() and result
        return result

    def either():
        result = both()
        while peek() == ("word", "OR"):
            take()
            result = both() or result
        return result

    result = either()
    if at != len(items):
        raise ValueError(f"left over in {condition}")
    return result


# --- The rules. Each returns what it finds broken, as lines.

def rollback_before_each_step(t):
    """Every deferred action that changes the service is preceded by the
    rollback action that undoes it, under a condition that covers the step's,
    so that a failure at or after it puts back what it changed."""
    faults = []
    for name, row in t.actions.items():
        kind = int(row["Type"])
        if (kind & IN_SCRIPT and not kind & (ROLLBACK | COMMIT) and name not in STEP_ROLLBACKS
                and row["Target"] != FORGET_COMMAND):
            faults.append(f"{name}: a deferred step with no rollback action named for it")
    for step, rollback in STEP_ROLLBACKS.items():
        if step not in t.actions or t.sequence(step) is None:
            faults.append(f"{step}: not in the package's sequence")
            continue
        if rollback not in t.actions or t.sequence(rollback) is None:
            faults.append(f"{step}: its rollback action {rollback} is not in the sequence")
            continue
        if int(t.actions[rollback]["Type"]) & (IN_SCRIPT | ROLLBACK) != IN_SCRIPT | ROLLBACK:
            faults.append(f"{step}: {rollback} is not a rollback action")
        if t.sequence(rollback) >= t.sequence(step):
            faults.append(f"{step} ({t.sequence(step)}): its rollback action {rollback} comes after it "
                          f"({t.sequence(rollback)})")
        uncovered = condition_terms(t.execute[step]["Condition"]) - condition_terms(t.execute[rollback]["Condition"])
        if uncovered and condition_terms(t.execute[rollback]["Condition"]) != {""}:
            faults.append(f"{step}: runs under {sorted(uncovered)}, its rollback action {rollback} does not")
    return faults


def each_step_fails_the_package(t):
    """A step that changes the service runs in the script as the system, and
    its failure fails (and so rolls back) the installation."""
    faults = []
    for step in STEP_ROLLBACKS:
        if step not in t.actions:
            continue
        kind = int(t.actions[step]["Type"])
        if kind & CONTINUE_ON_FAILURE:
            faults.append(f"{step}: its failure is ignored")
        if kind & (IN_SCRIPT | NO_IMPERSONATE | ROLLBACK | COMMIT) != IN_SCRIPT | NO_IMPERSONATE:
            faults.append(f"{step}: not a deferred action run as the system (type {kind})")
    return faults


def same_version_is_upgraded(t):
    """The upgrade row finds an installed product of this family up to and
    including this version (a rebuilt package of the same version has a new
    product code and must replace the one installed); the row that detects a
    newer product leaves this version out."""
    faults = []
    code, version = t.properties.get("UpgradeCode"), t.properties.get("ProductVersion")
    removing = [row for row in t.upgrade if not int(row["Attributes"]) & ONLY_DETECT]
    detecting = [row for row in t.upgrade if int(row["Attributes"]) & ONLY_DETECT]
    if len(removing) != 1:
        return [f"{len(removing)} upgrade rows that remove a product, expected one"]
    row = removing[0]
    if row["UpgradeCode"] != code:
        faults.append(f"the upgrade row looks for {row['UpgradeCode']}, the package's code is {code}")
    if row["VersionMax"] != version or not int(row["Attributes"]) & VERSION_MAX_INCLUSIVE:
        faults.append(f"the upgrade row's maximum {row['VersionMax']} (attributes {row['Attributes']}) "
                      f"does not include version {version}")
    if row["ActionProperty"] not in t.properties.get("SecureCustomProperties", "").split(";"):
        faults.append(f"{row['ActionProperty']} is not a secure property")
    for newer in detecting:
        if newer["VersionMin"] == version and int(newer["Attributes"]) & VERSION_MIN_INCLUSIVE:
            faults.append(f"{newer['ActionProperty']} takes version {version} itself for a newer one")
    if t.sequence("RemoveExistingProducts") is None:
        faults.append("RemoveExistingProducts is not in the sequence")
    return faults


def policy_property(t):
    """The property AppSearch fills with the machine's DisableRollback policy."""
    for prop, signature in t.searches.items():
        locator = t.locators.get(signature, {})
        if (locator.get("Root") == str(HKLM) and locator.get("Key", "").lower() == POLICY_KEY.lower()
                and locator.get("Name") == "DisableRollback"):
            return prop
    return None


def rollback_disabled_ways(t):
    """The properties of each way rollback is disabled, by name."""
    ways = {ROLLBACK_DISABLED_MARK: {"RollbackDisabled": "1"}, "DISABLEROLLBACK": {"DISABLEROLLBACK": "1"}}
    policy = policy_property(t)
    if policy:
        ways["DisableRollback policy"] = {policy: "#1"}
    return ways


def launch_allows(t, properties):
    return all(evaluate(condition, properties) for condition in t.launch)


def runs(t, action, properties):
    """True when the action is in the execute sequence and its condition holds."""
    if action not in t.execute:
        return False
    condition = t.execute[action]["Condition"]
    return not condition or evaluate(condition, properties)


def disabled_rollback_stops_install(t):
    """While rollback is disabled (the RollbackDisabled property the installer
    sets, the DISABLEROLLBACK property, the machine's DisableRollback policy)
    a launch condition stops an install, an upgrade or a repair; an uninstall
    still runs, so that the product can always be removed."""
    faults = []
    policy = policy_property(t)
    if policy is None:
        faults.append("the DisableRollback policy is not read")
    elif t.sequence("AppSearch") is None or t.sequence("AppSearch") >= t.sequence("LaunchConditions"):
        faults.append("the policy is not read before the launch conditions")
    for sequence_name, sequence in (("InstallExecuteSequence", t.execute), ("InstallUISequence", t.ui)):
        if "LaunchConditions" not in sequence:
            faults.append(f"no LaunchConditions in {sequence_name}")
    if t.sequence("LaunchConditions") is not None and t.sequence("LaunchConditions") >= t.sequence("InstallInitialize"):
        faults.append("the launch conditions come after InstallInitialize")

    def allowed(properties):
        return launch_allows(t, properties)

    if not allowed({}):
        faults.append("a plain install is stopped")
    for way, setting in rollback_disabled_ways(t).items():
        for run in ("install", "repair"):
            if allowed({**RUNS[run], **setting}):
                faults.append(f"{run} with rollback disabled ({way}) is not stopped")
        if not allowed({**RUNS["uninstall"], **setting}):
            faults.append(f"uninstall with rollback disabled ({way}) is stopped")
    if policy and not allowed({policy: "#0"}):
        faults.append("an install is stopped by a DisableRollback policy of 0")
    return faults


def refusals(t, properties, before):
    """The error actions (type 19) that stop this run before the sequence
    number given."""
    return sorted(name for name, row in t.actions.items()
                  if int(row["Type"]) & SOURCE_MASK == ERROR_ACTION and t.sequence(name) is not None
                  and t.sequence(name) < before and runs(t, name, properties))


def first_step(t):
    """Where the package's first deferred action is sequenced: nothing has
    changed before it."""
    deferred = [t.sequence(name) for name, row in t.actions.items()
                if int(row["Type"]) & IN_SCRIPT and t.sequence(name) is not None]
    return min(deferred) if deferred else None


def refused(t, properties):
    """True when the launch conditions or an error action stop this run
    before the package changes anything."""
    return not launch_allows(t, properties) or bool(refusals(t, properties, first_step(t) or 0))


def rollback_disabled_later_stops_install(t):
    """The installer may disable rollback after the launch conditions, when
    the disk has no room for it: PROMPTROLLBACKCOST F makes it fail instead
    (with a full user interface), and an error action after
    InstallInitialize (which ends the checks of disk space and policy) and
    before the package's first step stops an install, an upgrade or a repair
    in which the installer marked rollback disabled (RollbackDisabled);
    never an uninstall, nor a run with rollback on."""
    faults = []
    if t.properties.get("PROMPTROLLBACKCOST") != "F":
        faults.append(f"PROMPTROLLBACKCOST is {t.properties.get('PROMPTROLLBACKCOST')!r}: the installer may "
                      f"disable rollback and go on when the disk has no room for it")
    first, initialize = first_step(t), t.sequence("InstallInitialize")
    if first is None or initialize is None:
        return faults + ["no deferred step or no InstallInitialize in the sequence"]
    mark = {"RollbackDisabled": "1"}

    def stopped(properties):
        return [name for name in refusals(t, properties, first) if t.sequence(name) > initialize]

    for run in ("install", "repair"):
        if not stopped({**RUNS[run], **mark}):
            faults.append(f"{run} with rollback disabled by the installer is not stopped between "
                          f"InstallInitialize ({initialize}) and the first step ({first})")
    for run, properties in (("uninstall with rollback disabled by the installer", {**RUNS["uninstall"], **mark}),
                            ("install", RUNS["install"]), ("repair", RUNS["repair"])):
        stoppers = refusals(t, properties, first)
        if stoppers:
            faults.append(f"{run} is stopped by {', '.join(stoppers)}")
    return faults


def notes_not_left_to_commit_actions(t):
    """The package notes the entry's state before it changes anything, and a
    commit action deletes the notes once the package has committed. Windows
    Installer runs no commit (nor rollback) action while rollback is
    disabled: in every run that takes the notes with rollback disabled, a
    plain deferred step deletes them, after every other step of the
    package's that runs; and none does while rollback is enabled, when a
    rollback still needs them, nor does one where DISABLEROLLBACK has another
    value than the documented "1", which may leave rollback on. Runs stopped
    before the package's first step (by a launch condition or an error
    action) note nothing."""
    faults = []
    steps = {name: row for name, row in t.actions.items()
             if int(row["Type"]) & IN_SCRIPT and row["Target"].startswith("--package-")}
    plain = {name: row for name, row in steps.items() if not int(row["Type"]) & (ROLLBACK | COMMIT)}
    noting = [name for name, row in plain.items() if row["Target"] == NOTE_COMMAND]
    forgetting = [name for name, row in plain.items() if row["Target"] == FORGET_COMMAND]
    commits = sorted(name for name, row in steps.items()
                     if int(row["Type"]) & COMMIT and row["Target"] == FORGET_COMMAND)
    if not noting:
        return ["no step notes the entry's state"]
    ways = {"rollback enabled": ({}, True), "DISABLEROLLBACK=0": ({"DISABLEROLLBACK": "0"}, True),
            **{way: (setting, False) for way, setting in rollback_disabled_ways(t).items()}}
    for run, run_properties in RUNS.items():
        for way, (setting, enabled) in ways.items():
            properties = {**run_properties, **setting}
            if refused(t, properties) or not any(runs(t, name, properties) for name in noting):
                continue
            forgets = sorted(name for name in forgetting if runs(t, name, properties))
            if enabled:
                if forgets:
                    faults.append(f"{run} ({way}): {', '.join(forgets)} deletes the notes while a rollback "
                                  f"may still need them")
                continue
            label = f"{run} with rollback disabled ({way})"
            if not forgets:
                faults.append(f"{label}: the notes are deleted only by commit actions ({', '.join(commits)}), "
                              f"which do not run")
                continue
            last_forget = max(t.sequence(name) for name in forgets)
            for name in plain:
                if name not in forgetting and runs(t, name, properties) and t.sequence(name) > last_forget:
                    faults.append(f"{label}: the notes are deleted ({last_forget}) before {name} "
                                  f"({t.sequence(name)})")
    return faults


def own_upgrade_code(t, other):
    """The 32-bit and 64-bit packages are families of their own: neither
    removes the other as an older version of itself."""
    ours, theirs = t.properties.get("UpgradeCode"), other.properties.get("UpgradeCode")
    return [f"both packages have the upgrade code {ours}"] if ours == theirs else []


def service_stopped_by_installer(t):
    """Windows Installer knows the service is stopped (and waited for) before
    its file is replaced or removed, on install and on uninstall; it neither
    starts nor deletes it (the package's own steps do, as noted). The
    package's own stop notes whether it ran first, so it comes before."""
    name = service_name()
    rows = [row for row in t.service_control if row["Name"] == name]
    if len(rows) != 1:
        return [f"{len(rows)} ServiceControl rows for {name}, expected one"]
    row, faults = rows[0], []
    if int(row["Event"]) != STOP_ON_INSTALL | STOP_ON_UNINSTALL:
        faults.append(f"events {row['Event']}, expected a stop on install and uninstall only "
                      f"({STOP_ON_INSTALL | STOP_ON_UNINSTALL})")
    if row["Wait"] != "1":
        faults.append("the stop is not waited for")
    stop = t.sequence("StopServices")
    if stop is None:
        faults.append("StopServices is not in the sequence")
    elif not t.sequence("SaveAndStop") < stop < t.sequence("RemoveFiles"):
        faults.append(f"StopServices ({stop}) is not between the package's own stop "
                      f"({t.sequence('SaveAndStop')}) and RemoveFiles ({t.sequence('RemoveFiles')})")
    return faults


def no_hash_for_versioned_files(t):
    """Windows Installer compares a versioned file by its version and an
    unversioned one by its hash: "The MsiFileHash table can only be used with
    unversioned files." A file given a version has no hash row."""
    return [f"{row['File_']} has a hash row and the version {t.files[row['File_']]['Version']}"
            for row in t.file_hashes
            if row["File_"] in t.files and re.fullmatch(r"\d+(\.\d+){0,3}", t.files[row["File_"]]["Version"])]


RULES = [rollback_before_each_step, each_step_fails_the_package, same_version_is_upgraded,
         disabled_rollback_stops_install, rollback_disabled_later_stops_install, notes_not_left_to_commit_actions,
         service_stopped_by_installer, no_hash_for_versioned_files]


def other_package(folder):
    """The other architecture's package, built as the build builds it."""
    other = "x86" if ARCH == "x64" else "x64"
    out = os.path.join(folder, f"{other}.msi")
    subprocess.run(["sh", os.path.join(SOURCE, "package", "build-msi.sh"),
                    os.path.join(SOURCE, "package", "Vexaclkd.wxs"), out, other, VERSION, EXE],
                   check=True, capture_output=True)
    return Tables(out)


def package_around(folder, name, exe, epoch):
    """This architecture's package around EXE, built as the build builds it,
    with the sources' date EPOCH."""
    out = os.path.join(folder, f"{name}.msi")
    subprocess.run(["sh", os.path.join(SOURCE, "package", "build-msi.sh"),
                    os.path.join(SOURCE, "package", "Vexaclkd.wxs"), out, ARCH, VERSION, exe],
                   check=True, capture_output=True, env={**os.environ, "SOURCE_DATE_EPOCH": str(epoch)})
    return out


def codes(package):
    """The product code and the package code (summary field 9)."""
    summary = {row["PropertyId"]: row["Value"] for row in table(package, "_SummaryInformation")}
    return Tables(package).properties["ProductCode"], summary["9"]


def broken_copy(folder, queries):
    copy = os.path.join(folder, "broken.msi")
    shutil.copyfile(PACKAGE, copy)
    for query in queries:
        subprocess.run(["msibuild", copy, "-q", query], check=True, capture_output=True)
    return Tables(copy)


# One fault per rule, made on a copy of the package: (rule, what is broken, queries).
BREAKAGES = [
    (rollback_before_each_step, "the stop's rollback after the stop",
     ["UPDATE `InstallExecuteSequence` SET `Sequence` = 1895 WHERE `Action` = 'RollbackStart'"]),
    (rollback_before_each_step, "the entry's rollback left out of an uninstall",
     ["UPDATE `InstallExecuteSequence` SET `Condition` = '$ServiceExecutable=3' WHERE `Action` = 'RollbackEntry'"]),
    (rollback_before_each_step, "the start's rollback made an ordinary deferred action",
     ["UPDATE `CustomAction` SET `Type` = 3074 WHERE `Action` = 'RollbackStop'"]),
    (each_step_fails_the_package, "the uninstall's deletion with its failure ignored",
     ["UPDATE `CustomAction` SET `Type` = 3154 WHERE `Action` = 'DeleteServiceEntry'"]),
    (same_version_is_upgraded, "the upgrade row as wixl writes it",
     ["DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_UPGRADE_DETECTED'",
      f"INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMax`, `Attributes`, `ActionProperty`) "
      f"VALUES ('{{UPGRADE_CODE}}', '{VERSION}', 1, 'WIX_UPGRADE_DETECTED')"]),
    (same_version_is_upgraded, "this version taken for a newer one",
     ["DELETE FROM `Upgrade` WHERE `ActionProperty` = 'WIX_DOWNGRADE_DETECTED'",
      f"INSERT INTO `Upgrade` (`UpgradeCode`, `VersionMin`, `Attributes`, `ActionProperty`) "
      f"VALUES ('{{UPGRADE_CODE}}', '{VERSION}', 258, 'WIX_DOWNGRADE_DETECTED')"]),
    (disabled_rollback_stops_install, "no launch condition on rollback",
     ["DELETE FROM `LaunchCondition` WHERE `Condition` <> 'NOT WIX_DOWNGRADE_DETECTED'"]),
    (disabled_rollback_stops_install, "the launch condition stopping an uninstall too",
     ["DELETE FROM `LaunchCondition` WHERE `Condition` <> 'NOT WIX_DOWNGRADE_DETECTED'",
      "INSERT INTO `LaunchCondition` (`Condition`, `Description`) "
      "VALUES ('NOT RollbackDisabled AND NOT DISABLEROLLBACK AND ROLLBACKPOLICY<>\"#1\"', 'rollback')"]),
    (disabled_rollback_stops_install, "the policy not read",
     ["DELETE FROM `AppSearch` WHERE `Property` = 'ROLLBACKPOLICY'"]),
    (notes_not_left_to_commit_actions, "the notes left to the commit action alone",
     ["DELETE FROM `InstallExecuteSequence` WHERE `Action` = 'ForgetWithoutRollback'"]),
    (notes_not_left_to_commit_actions, "the notes deleted before the uninstall's deletion",
     ["UPDATE `InstallExecuteSequence` SET `Sequence` = 1945 WHERE `Action` = 'ForgetWithoutRollback'"]),
    (notes_not_left_to_commit_actions, "the notes deleted with rollback enabled",
     ["UPDATE `InstallExecuteSequence` SET `Condition` = '$ServiceExecutable=2 OR $ServiceExecutable=3' "
      "WHERE `Action` = 'ForgetWithoutRollback'"]),
    (notes_not_left_to_commit_actions, "the notes kept when the policy disables rollback",
     ["UPDATE `InstallExecuteSequence` SET `Condition` = "
      "'($ServiceExecutable=2 OR $ServiceExecutable=3) AND (RollbackDisabled OR DISABLEROLLBACK)' "
      "WHERE `Action` = 'ForgetWithoutRollback'"]),
    (rollback_disabled_later_stops_install, "rollback disabled when the disk has no room for it",
     ["DELETE FROM `Property` WHERE `Property` = 'PROMPTROLLBACKCOST'"]),
    (rollback_disabled_later_stops_install, "no error action",
     ["DELETE FROM `InstallExecuteSequence` WHERE `Action` = 'RefuseWithoutRollback'"]),
    (rollback_disabled_later_stops_install, "the error action before InstallInitialize",
     ["UPDATE `InstallExecuteSequence` SET `Sequence` = 1450 WHERE `Action` = 'RefuseWithoutRollback'"]),
    (rollback_disabled_later_stops_install, "the error action after the package's first step",
     ["UPDATE `InstallExecuteSequence` SET `Sequence` = 1895 WHERE `Action` = 'RefuseWithoutRollback'"]),
    (rollback_disabled_later_stops_install, "the error action stopping an uninstall too",
     ["UPDATE `InstallExecuteSequence` SET `Condition` = 'RollbackDisabled' WHERE `Action` = 'RefuseWithoutRollback'"]),
    (notes_not_left_to_commit_actions, "the notes deleted for any DISABLEROLLBACK value",
     ["UPDATE `InstallExecuteSequence` SET `Condition` = "
      "'($ServiceExecutable=2 OR $ServiceExecutable=3) AND (RollbackDisabled OR DISABLEROLLBACK OR ROLLBACKPOLICY=\"#1\")' "
      "WHERE `Action` = 'ForgetWithoutRollback'"]),
    (service_stopped_by_installer, "the installer's stop before the package's own",
     ["UPDATE `InstallExecuteSequence` SET `Sequence` = 1870 WHERE `Action` = 'StopServices'"]),
    (service_stopped_by_installer, "no stop on uninstall",
     ["UPDATE `ServiceControl` SET `Event` = 2 WHERE `ServiceControl` = 'StopService'"]),
    (no_hash_for_versioned_files, "a hash row for the versioned executable",
     ["DELETE FROM `MsiFileHash` WHERE `File_` = 'VexaclkdExe'",
      "INSERT INTO `MsiFileHash` (`File_`, `Options`, `HashPart1`, `HashPart2`, `HashPart3`, `HashPart4`) "
      "VALUES ('VexaclkdExe', 0, 1, 2, 3, 4)"]),
]


class PackageTablesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for name, value in (("VEXA_MSI", PACKAGE), ("VEXA_MSI_ARCH", ARCH), ("VEXA_EXE", EXE),
                            ("VEXA_VERSION", VERSION)):
            if not value:
                raise RuntimeError(f"{name} is not set")
        cls.folder = tempfile.mkdtemp(prefix="package_tables.")
        cls.tables = Tables(PACKAGE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def test_the_built_package_keeps_every_rule(self):
        for rule in RULES:
            with self.subTest(rule=rule.__name__):
                self.assertEqual(rule(self.tables), [])

    def test_the_other_architecture_is_a_family_of_its_own(self):
        other = other_package(self.folder)
        self.assertEqual(own_upgrade_code(self.tables, other), [])
        # And the rule catches a shared code: this package given the other's.
        code = other.properties["UpgradeCode"]
        broken = broken_copy(self.folder, [f"UPDATE `Property` SET `Value` = '{code}' WHERE `Property` = 'UpgradeCode'"])
        found = own_upgrade_code(broken, other)
        self.assertEqual(found, [f"both packages have the upgrade code {code}"])
        print(f"own_upgrade_code, the other's upgrade code: {found[0]}")

    def test_each_rule_catches_its_fault(self):
        code = self.tables.properties["UpgradeCode"]
        for rule, fault, queries in BREAKAGES:
            with self.subTest(rule=rule.__name__, fault=fault):
                broken = broken_copy(self.folder, [q.replace("{UPGRADE_CODE}", code) for q in queries])
                found = rule(broken)
                self.assertNotEqual(found, [], fault)
                print(f"{rule.__name__}, {fault}: {'; '.join(found)}")

    def test_same_inputs_same_bytes_other_inputs_other_codes(self):
        """Identical inputs give an identical package; an executable that
        differs in one byte, or another date, gives a package with a product
        code and a package code of its own (Windows Installer: nonidentical
        packages have different package codes; a rebuilt package upgrades the
        installed one only with a new product code). The summary's times are
        the sources' date, whatever the time zone."""
        epoch = 1700000000
        changed = os.path.join(self.folder, "changed.exe")
        with open(EXE, "rb") as source, open(changed, "wb") as out:
            data = bytearray(source.read())
            data[-1] ^= 1
            out.write(data)
        first = package_around(self.folder, "first", EXE, epoch)
        zone = os.environ.get("TZ")
        os.environ["TZ"] = "Pacific/Kiritimati"
        try:
            again = package_around(self.folder, "again", EXE, epoch)
        finally:
            if zone is None:
                del os.environ["TZ"]
            else:
                os.environ["TZ"] = zone
        other_exe = package_around(self.folder, "other-exe", changed, epoch)
        other_date = package_around(self.folder, "other-date", EXE, epoch + 1)
        with open(first, "rb") as a, open(again, "rb") as b:
            self.assertTrue(a.read() == b.read(), "two packages of the same inputs differ")
        product, package = codes(first)
        for name, other in (("one byte of the executable", other_exe), ("the date", other_date)):
            with self.subTest(changed=name):
                other_product, other_package = codes(other)
                self.assertNotEqual(other_product, product)
                self.assertNotEqual(other_package, package)
        summary = {row["PropertyId"]: row["Value"] for row in table(first, "_SummaryInformation")}
        self.assertEqual((summary["12"], summary["13"]), ("2023/11/14 22:13:20", "2023/11/14 22:13:20"))

    def test_conditions_are_read_as_the_installer_reads_them(self):
        cases = [
            ('REMOVE~="ALL"', {"REMOVE": "all"}, True),
            ('REMOVE~="ALL"', {}, False),
            ("NOT A AND NOT B", {"B": "1"}, False),
            ("NOT A AND NOT B", {}, True),
            ('X OR (NOT A AND P<>"#1")', {"P": "#1"}, False),
            ('X OR (NOT A AND P<>"#1")', {"P": "#1", "X": "1"}, True),
            ('P<>"#1"', {}, True),
            ("VersionNT >= 600", {"VersionNT": "601"}, True),
            ("A", {"A": "0"}, True),
            ("NOT A", {"A": "0"}, False),
            ('A="1"', {"A": "0"}, False),
            ('A="1"', {"A": "1"}, True),
            ("A=1", {"A": "1"}, True),
            ("A=1", {"A": "x"}, False),
            ("A<>1", {"A": "x"}, True),
        ]
        for condition, properties, expected in cases:
            with self.subTest(condition=condition, properties=properties):
                self.assertEqual(evaluate(condition, properties), expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
