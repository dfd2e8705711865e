#!/usr/bin/env python3
"""README.md and docs/*.md against the tree: every file and link they name exists,
and every switch of Vexaclkd.exe, registry value and event ID they name is one the
code defines; README's events table lists every event of the message file. The
names are read from the code each time, never from a copy.

What is taken for a name:
- a path: a word of a code span (inline or fenced) that contains a "/" or ends in a
  source extension, relative to the tree's root ("./" allowed; "<x>" and "*" match
  any part). Not tree paths, and not checked: build output (build/, build-x64/,
  build-guest/, ... : BUILD_OUTPUT), absolute paths (the host's, a guest's, an
  msiexec switch such as /qn), Windows paths (a "\\" or a drive) and words with
  shell syntax ($, ~, =, quotes);
- a link: [text](target) outside code, relative to the document's folder, with its
  #anchor checked against the target's headings;
- a switch of Vexaclkd.exe: any --package-... word, a word after "Vexaclkd.exe",
  and a code span that is a lone switch (write another program's switch with its
  command); defined by service/main.cpp and service/package_steps.cpp;
- a registry value: a CamelCase word with "KHz" or "Frequency" in it that is not
  a call (not followed by "("), and the name after "/v" in a reg command; defined
  by the string literals of service/*.cpp and the valueName attributes of
  package/policy/*.admx;
- an event ID: the numbers after "event"/"events" ("events 302 to 304"), and the
  cells of a table column headed ID, Event or Events; defined by the MessageId
  lines of resources/Vexaclkd_events.mc. Every MessageId must be a row of a table
  in README.md whose first column is headed ID, and that table's Severity column
  must say the message file's severity;
- a name in a code span: a CamelCase word (a value, key, property, action,
  function or seam: RestoreFrequency, PackageState, DisableRollback), a
  snake_case word (a test, fixture or rule: e2e_..., ..._test,
  package_tables' rules), an upper-case word with "_" or of six letters or more
  (a constant or a property: ERROR_INVALID_LEVEL, DISABLEROLLBACK, with or
  without a comparison after it) and a variable that steers the scripts
  (VEXA_..., SOAK_..., BENCH_..., FAULT_MATRIX_...); defined when the word is a
  word of a file of the tree other than the documents, or a file's name;
- a registry key: a code span word under HKLM\ (or HKEY_LOCAL_MACHINE\); defined
  when it is, case aside, one of the keys the service's code, the package or the
  policy template names, or a key above one of them;
- a policy: the first column of a table headed Policy; defined by the display
  names of package/policy/en-US/*.adml whose ids are policies of the .admx.

Usage: doc_names.py ROOT checks the tree at ROOT and prints each fault (exit code 1
when there is one). Without ROOT (as ctest runs it): the tree at VEXA_SOURCE, and
each check shown catching its fault on an altered copy of the documents.
"""
import glob
import os
import re
import sys
import tempfile
import unittest

SOURCE_EXTENSIONS = (".cpp", ".h", ".sh", ".py", ".txt", ".md", ".wxs", ".mc", ".rc", ".in", ".cmake",
                     ".json", ".def")
# Trees the build makes beside the sources; what lies there is not in the repository.
BUILD_OUTPUT = re.compile(r"^build(-[A-Za-z0-9]+)*/")
PATH_WORD = re.compile(r"^(\./)?[A-Za-z0-9_.<>*+-]+(/[A-Za-z0-9_.<>*+-]*)*$")
PLACEHOLDER = re.compile(r"<[A-Za-z0-9_-]+>")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
FENCE = re.compile(r"^\s*(```|~~~)")
LONE_SWITCH = re.compile(r"^--?[A-Za-z][A-Za-z0-9_-]*$")
PACKAGE_SWITCH = re.compile(r"--package-[a-z]+(?:-[a-z]+)*")
EXE_SWITCH = re.compile(r"Vexaclkd\.exe`?\s+`?(--?[A-Za-z][A-Za-z0-9_-]*)")
VALUE_WORD = re.compile(r"\b([A-Z][A-Za-z0-9]*(?:KHz|Frequency)[A-Za-z0-9]*)\b(?!\s*\()")
REG_VALUE = re.compile(r"/v\s+([A-Za-z][A-Za-z0-9]*)")
EVENT_MENTION = re.compile(r"\b[Ee]vents?\s+(\d+(?:\s*(?:,|and|or|to|–|-)\s*\d+)*)\b")
EVENT_COLUMNS = ("id", "event", "events")
# Names in code spans that must be words of the tree: CamelCase, snake_case (tests,
# fixtures, rules), upper-case constants and properties, the scripts' variables
# (the last two with or without "=value").
CAMEL_CASE = re.compile(r"^[A-Z][a-z0-9]+(?:[A-Z][A-Za-z0-9]*)+$")
SNAKE_CASE = re.compile(r"^[a-z][a-z0-9]*(?:_[a-z0-9]+)+$")
UPPER_NAME = re.compile(r"^([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+|[A-Z]{6,}[0-9]*)(?:[=~<>!].*)?$")
SCRIPT_VARIABLE = re.compile(r"^((?:VEXA|SOAK|BENCH|FAULT_MATRIX)_[A-Z0-9_]+)(?:=.*)?$")
SPAN_WORD_EDGES = "`'\",.;:()[]{}"
KEY_ROOT = re.compile(r"^(?:HKLM|HKEY_LOCAL_MACHINE)\\(.+)$")
# Files of the tree that define names: all but the documents and what the build makes.
SKIPPED_DIRS = {".git", "docs"}
SEVERITIES = {"information": "Informational", "warning": "Warning", "error": "Error"}


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# --- the names the tree defines ----------------------------------------------------------

def switches_defined(root):
    """The switches main() compares its first argument with, and the package's steps."""
    main = read(os.path.join(root, "service", "main.cpp"))
    steps = read(os.path.join(root, "service", "package_steps.cpp"))
    found = set(re.findall(r'strcmp\(argv\[1\],\s*"(-[^"]+)"\)', main))
    found |= set(re.findall(r'\{\s*"(--package-[a-z-]+)"\s*,', steps))
    return found


def values_defined(root):
    """Identifier-like string literals of the service's code, and the policies' value names."""
    found = set()
    for path in glob.glob(os.path.join(root, "service", "*.cpp")):
        found |= set(re.findall(r'"([A-Za-z][A-Za-z0-9]*)"', read(path)))
    for path in glob.glob(os.path.join(root, "package", "policy", "*.admx")):
        found |= set(re.findall(r'valueName="([^"]+)"', read(path)))
    return found


def events_defined(root):
    return {int(n) for n in re.findall(r"^MessageId=(\d+)", read(os.path.join(root, "resources",
                                                                              "Vexaclkd_events.mc")), re.M)}


def severities_defined(root):
    """Each MessageId's Severity in the message file, from its header (the lines
    before Language=, which the message's text follows)."""
    text = read(os.path.join(root, "resources", "Vexaclkd_events.mc"))
    found = {}
    for block in re.split(r"^(?=MessageId=)", text, flags=re.M):
        number, severity = (re.search(r"^MessageId=(\d+)", block, re.M),
                            re.search(r"^Severity=(\w+)", block.split("\nLanguage=")[0], re.M))
        if number and severity:
            found[int(number.group(1))] = severity.group(1)
    return found


def words_defined(root):
    """Every word of the tree's files other than the documents and the build's output,
    and every file's name with and without its extension."""
    found = set()
    for folder, dirs, files in os.walk(os.path.abspath(root)):
        rel = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if d not in SKIPPED_DIRS and not (rel == "." and BUILD_OUTPUT.match(d + "/"))]
        for file in files:
            found |= {file, os.path.splitext(file)[0]}
            if (rel == "." and file == "README.md") or os.path.join(folder, file) == os.path.abspath(__file__):
                continue  # the documents, and this checker's own stale names
            try:
                found |= set(re.findall(r"[A-Za-z_][A-Za-z0-9_]*", read(os.path.join(folder, file))))
            except (UnicodeDecodeError, OSError):
                continue  # not text
    return found


def defined_word(words, word):
    """A word of the tree; a Windows call also by its ...A or ...W form; an end-to-end
    test also as e2e_ and its script's name, as tests/CMakeLists.txt names it."""
    return (word in words or word + "A" in words or word + "W" in words
            or (word.startswith("e2e_") and word[len("e2e_"):] in words))


def keys_defined(root):
    """The registry keys (under HKLM, without it) the service's code, the package and the
    policy template name, lower case."""
    found = set()
    sources = [p for folder in ("service", "tuning", "hardware") for ext in ("cpp", "h")
               for p in glob.glob(os.path.join(root, folder, f"*.{ext}"))]
    for path in sources:
        for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', read(path)):
            if "\\\\" in literal:
                found.add(literal.replace("\\\\", "\\").lower())
    for path in glob.glob(os.path.join(root, "package", "*.wxs")) + glob.glob(os.path.join(root, "package", "policy",
                                                                                            "*.admx")):
        found |= {key.lower() for key in re.findall(r'\b[Kk]ey="([^"]+)"', read(path))}
    return found


def policies_defined(root):
    """The display names of the policy template's policies."""
    names = set()
    for path in glob.glob(os.path.join(root, "package", "policy", "*.admx")):
        names |= set(re.findall(r'<policy name="([^"]+)"', read(path)))
    shown = set()
    for path in glob.glob(os.path.join(root, "package", "policy", "*", "*.adml")):
        for string_id, text in re.findall(r'<string id="([^"]+)">([^<]*)</string>', read(path)):
            if string_id in names:
                shown.add(text.strip())
    return shown


def key_fault(keys, word):
    """Why a registry key word names no key the tree defines; None when it does or is no key."""
    m = KEY_ROOT.match(word.strip(SPAN_WORD_EDGES))
    if not m:
        return None
    key = m.group(1).rstrip("\\").lower()
    if any(known == key or known.startswith(key + "\\") for known in keys):
        return None
    return f"registry key `{word}` is not one the service, the package or the policy template names"


# --- the documents -----------------------------------------------------------------------

def documents(root):
    """Each document's path relative to root, and its text."""
    paths = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    return {os.path.relpath(p, root): read(p) for p in paths if os.path.isfile(p)}


def split_lines(text):
    """Each line as (number, prose without code spans, code spans); a fenced line is all code."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if fenced:
            yield number, "", [line]
        else:
            spans = [m.group(2).strip() for m in CODE_SPAN.finditer(line)]
            yield number, CODE_SPAN.sub(" ", line), spans


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, spaces as hyphens."""
    text = re.sub(r"[`*_]", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    found, seen = set(), {}
    for _, prose, _ in split_lines(text):
        m = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", prose)
        if not m:
            continue
        base = slug(m.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def table_rows(text):
    """Each table row as (line number, header cells, cells), header cells lower case."""
    header = None
    for number, line in enumerate(text.split("\n"), 1):
        if not line.startswith("|"):
            header = None
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if header is None:
            header = [c.strip("`*").lower() for c in cells]
        elif not all(re.fullmatch(r":?-+:?", c) for c in cells):
            yield number, header, cells


def tree_path_faults(root, word):
    """Why a path word names nothing in the tree; None when it does or is no tree path."""
    if not PATH_WORD.match(word) or not re.search(r"[A-Za-z]", word):
        return None
    if "/" not in word and not word.endswith(SOURCE_EXTENSIONS):
        return None
    path = word[2:] if word.startswith("./") else word
    if BUILD_OUTPUT.match(path):
        return None
    if re.search(r"[<>]", PLACEHOLDER.sub("", path)):
        return None  # markup, not a placeholder
    pattern = PLACEHOLDER.sub("*", path)
    full = os.path.join(root, pattern)
    hits = glob.glob(full) if "*" in pattern else ([full] if os.path.exists(full) else [])
    if pattern.endswith("/"):
        hits = [h for h in hits if os.path.isdir(h)]
    return None if hits else f"path `{word}` is not in the tree"


def link_fault(root, name, texts, target):
    if re.match(r"^[a-z]+:", target):
        return None  # http:, https:, mailto:
    path, _, anchor = target.partition("#")
    if path:
        resolved = os.path.normpath(os.path.join(os.path.dirname(name), path))
        if resolved.startswith(".."):
            return f"link `{target}` leaves the tree"
        if not os.path.exists(os.path.join(root, resolved)):
            return f"link `{target}` names nothing in the tree"
    else:
        resolved = name
    if anchor and resolved.endswith(".md"):
        text = texts.get(resolved)
        if text is None:
            text = read(os.path.join(root, resolved))
        if anchor not in anchors(text):
            return f"link `{target}`: no heading #{anchor} in {resolved}"
    return None


def faults(root, texts=None):
    """Every fault of the documents at root (or of texts, by path relative to root)."""
    texts = documents(root) if texts is None else texts
    switches, values, events = switches_defined(root), values_defined(root), events_defined(root)
    severities, words, keys, policies = (severities_defined(root), words_defined(root), keys_defined(root),
                                         policies_defined(root))
    problems = []
    for what, names, where in (("switches", switches, "service/main.cpp, service/package_steps.cpp"),
                               ("value names", values, "service/*.cpp, package/policy/*.admx"),
                               ("event IDs", events, "resources/Vexaclkd_events.mc"),
                               ("severities", severities, "resources/Vexaclkd_events.mc"),
                               ("registry keys", keys, "service/, tuning/, hardware/, package/*.wxs, "
                                                       "package/policy/*.admx"),
                               ("policies", policies, "package/policy/")):
        if not names:
            problems.append(f"no {what} found in {where}: the checker reads them no more")
    readme_ids = set()
    for name, text in sorted(texts.items()):
        def fault(number, message):
            problems.append(f"{name}:{number}: {message}")

        for number, prose, spans in split_lines(text):
            for span in spans:
                for word in span.split():
                    message = tree_path_faults(root, word) or key_fault(keys, word)
                    if message:
                        fault(number, message)
                    bare = word.strip(SPAN_WORD_EDGES)
                    upper = SCRIPT_VARIABLE.match(bare) or UPPER_NAME.match(bare)
                    named_word = upper.group(1) if upper else bare
                    if ((upper or CAMEL_CASE.match(named_word) or SNAKE_CASE.match(named_word))
                            and not defined_word(words, named_word)):
                        fault(number, f"`{named_word}` is named nowhere in the tree but the documents")
            for target in LINK.findall(prose):
                message = link_fault(root, name, texts, target)
                if message:
                    fault(number, message)
            whole = prose + " " + " ".join(spans)
            named = set(PACKAGE_SWITCH.findall(whole)) | set(EXE_SWITCH.findall(whole))
            named |= {span for span in spans if LONE_SWITCH.match(span)}
            for switch in sorted(named - switches):
                fault(number, f"switch `{switch}` is not one Vexaclkd.exe defines")
            for value in sorted(set(VALUE_WORD.findall(whole)) | set(REG_VALUE.findall(whole))):
                if value not in values:
                    fault(number, f"registry value `{value}` is not one the service or its policy template defines")
            for mention in EVENT_MENTION.findall(prose):
                for n in re.findall(r"\d+", mention):
                    if int(n) not in events:
                        fault(number, f"event {n} is not a MessageId of resources/Vexaclkd_events.mc")
        for number, header, cells in table_rows(text):
            if header and header[0] == "policy" and cells and cells[0] not in policies:
                fault(number, f"policy \"{cells[0]}\" is not one of package/policy/'s")
            if header and header[0] == "id" and "severity" in header and len(cells) > header.index("severity"):
                said = cells[header.index("severity")]
                for n in re.findall(r"\b\d+\b", cells[0]):
                    if int(n) in severities and SEVERITIES.get(said.lower()) != severities[int(n)]:
                        fault(number, f"event {n} is {said} here, {severities[int(n)]} in the message file")
            for column, title in enumerate(header):
                if title not in EVENT_COLUMNS or column >= len(cells):
                    continue
                for n in re.findall(r"\b\d+\b", cells[column]):
                    if int(n) not in events:
                        fault(number, f"event {n} is not a MessageId of resources/Vexaclkd_events.mc")
                    elif name == "README.md" and column == 0 and title == "id":
                        readme_ids.add(int(n))
    for unsaid in sorted(events - set(severities)):
        problems.append(f"resources/Vexaclkd_events.mc: event {unsaid} has no Severity the checker can read")
    for missing in sorted(events - readme_ids):
        problems.append(f"README.md: event {missing} of resources/Vexaclkd_events.mc is not in its events table")
    return problems


# --- the checks themselves ---------------------------------------------------------------

SOURCE = os.environ.get("VEXA_SOURCE", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# Each check and a change of one document that it must catch: (what, document, old
# text, new text, a part of the fault expected).
STALE_NAMES = [
    ("a renamed script", "README.md", "`scripts/test-32bit-in-guest.sh`", "`scripts/test-32bit-guest.sh`",
     "path `scripts/test-32bit-guest.sh` is not in the tree"),
    ("a bare file name", "docs/design.md", "`service/main.cpp`", "`main.cpp`", "path `main.cpp`"),
    ("a link to a moved document", "README.md", "(docs/testing.md)", "(docs/tests.md)",
     "link `docs/tests.md` names nothing"),
    ("a link to a heading that is gone", "README.md", "(docs/testing.md)", "(docs/testing.md#the-soak-test)",
     "no heading #the-soak-test"),
    ("a switch main() does not know", "README.md", "`Vexaclkd.exe -d`", "`Vexaclkd.exe -u`",
     "switch `-u`"),
    ("a package step that is gone", "docs/design.md", "`--package-remove`", "`--package-delete`",
     "switch `--package-delete`"),
    ("a value name the service does not read", "README.md", "/v MaxFrequencyKHz", "/v MaxFreqKHz",
     "registry value `MaxFreqKHz`"),
    ("a value name in prose", "README.md", "`LastFrequencyInUse`", "`LastFrequencyUsed`",
     "registry value `LastFrequencyUsed`"),
    ("an event ID the message file lacks", "README.md", "| 900 |", "| 901 |",
     "event 901 is not a MessageId"),
    ("an event of the message file left out of the table", "README.md", "| 900 |", "| 901 |",
     "event 900 of resources/Vexaclkd_events.mc is not in its events table"),
    ("an event ID named in prose", "README.md", "event 900", "event 909", "event 909 is not a MessageId"),
    ("a severity the message file does not give", "README.md", "| 301 | Warning |", "| 301 | Error |",
     "event 301 is Error here, Warning in the message file"),
    ("a misspelt value of the event source", "README.md", "`EventMessageFile`", "`EventMsgFile`",
     "`EventMsgFile` is named nowhere"),
    ("a misspelt value of the event source", "README.md", "`TypesSupported`", "`TypeSupported`",
     "`TypeSupported` is named nowhere"),
    ("a misspelt policy value", "README.md", "`DisableRollback`", "`DisableRolback`",
     "`DisableRolback` is named nowhere"),
    ("a setting renamed", "README.md", "`RestoreFrequency`", "`RestoreFreq`", "`RestoreFreq` is named nowhere"),
    ("a key the package does not use", "README.md", "`HKLM\\SOFTWARE\\Vexaclkd\\PackageState`",
     "`HKLM\\SOFTWARE\\Vexa\\PackageState`", "registry key `HKLM\\SOFTWARE\\Vexa\\PackageState`"),
    ("a policy renamed", "README.md", "| Minimum CPU frequency |", "| Lowest CPU frequency |",
     'policy "Lowest CPU frequency"'),
    ("a test that is gone", "docs/testing.md", "`e2e_msi_upgrade`", "`e2e_msi_upgrades`",
     "`e2e_msi_upgrades` is named nowhere"),
    ("a variable the scripts do not read", "docs/testing.md", "`VEXA_GUEST_CPUS`", "`VEXA_GUEST_CPU`",
     "`VEXA_GUEST_CPU` is named nowhere"),
    ("a misspelt property", "docs/design.md", "`PROMPTROLLBACKCOST`", "`PROMPTROLBACKCOST`",
     "`PROMPTROLBACKCOST` is named nowhere"),
    ("a misspelt property given a value", "README.md", "`DISABLEROLLBACK=1`", "`DISABLEROLBACK=1`",
     "`DISABLEROLBACK` is named nowhere"),
    ("a misspelt Windows constant", "docs/testing.md", "`ERROR_INVALID_LEVEL`", "`ERROR_INVALID_LEVL`",
     "`ERROR_INVALID_LEVL` is named nowhere"),
    ("a rule of a test renamed", "docs/testing.md", "`rollback_disabled_later_stops_install`",
     "`rollback_disabled_later_stop_install`", "`rollback_disabled_later_stop_install` is named nowhere"),
    ("a test named by its file's stem", "docs/testing.md", "`package_tables`", "`package_table`",
     "`package_table` is named nowhere"),
]


class DocNamesTest(unittest.TestCase):
    def test_the_documents_name_only_what_the_tree_defines(self):
        self.assertEqual(faults(SOURCE), [])

    def test_each_kind_of_stale_name_is_caught(self):
        texts = documents(SOURCE)
        for what, name, old, new, expected in STALE_NAMES:
            with self.subTest(what):
                self.assertIn(old, texts[name], "the change no longer applies to the document")
                altered = dict(texts)
                altered[name] = texts[name].replace(old, new, 1)
                found = faults(SOURCE, altered)
                self.assertTrue(any(expected in f for f in found), found)

    def test_each_severity_is_read_whatever_the_order_of_the_message_header(self):
        messages = ("MessageId=100\nSeverity=Informational\nSymbolicName=A\nLanguage=English\nA.\n.\n\n"
                    "MessageId=101\nSymbolicName=B\nSeverity=Warning\nLanguage=English\nB.\n.\n\n"
                    "MessageId=102\nSymbolicName=C\nLanguage=English\nSeverity=Error in the text.\n.\n")
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "resources"))
            with open(os.path.join(root, "resources", "Vexaclkd_events.mc"), "w", encoding="utf-8") as f:
                f.write(messages)
            self.assertEqual(severities_defined(root), {100: "Informational", 101: "Warning"})

    def test_build_output_and_windows_paths_are_not_tree_paths(self):
        for word in ("build/Vexaclkd.msi", "build-x64-ubsan/unit-tests.log", "/var/lib/vexaclkd/wine",
                     "C:\\Windows\\PolicyDefinitions", "/qn", "${XDG_CACHE_HOME:-~/.cache}/vexaclkd"):
            with self.subTest(word):
                self.assertIsNone(tree_path_faults(SOURCE, word))
        self.assertIsNotNone(tree_path_faults(SOURCE, "src/Vexaclkd.cpp"))


def main():
    if len(sys.argv) == 2:
        root = sys.argv[1]
        found = faults(root)
        for line in found:
            print("FAIL " + line)
        print(f"doc_names: {', '.join(sorted(documents(root)))}: {len(found)} faults")
        return 1 if found else 0
    if len(sys.argv) > 2:
        print("usage: doc_names.py [ROOT]", file=sys.stderr)
        return 2
    return 0 if unittest.main(argv=sys.argv[:1], exit=False).result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
