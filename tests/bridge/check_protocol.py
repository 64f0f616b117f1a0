#!/usr/bin/env python3
"""The page's bridge table and its document against the native side.

Every command the native side registers (add_command in app/ and platform/shell/) and every
event it emits (emit, emit_to or a capture's notify_ with the name written out) must have its entry in web/src/bridge/types.ts (interface Commands / Events)
and a line in web/src/bridge/PROTOCOL.md; types.ts may name nothing the native side lacks.

Usage: check_protocol.py SOURCE_DIR. Prints each mismatch; exit status 1 when there is one.
"""
import pathlib
import re
import sys

NATIVE_DIRS = ("app", "platform/shell")


def strip_comments(text):
    """The text without // and /* */ comments; string and character literals are kept whole."""
    return re.sub(r"""("(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')|//[^\n]*|/\*.*?\*/""",
                  lambda m: m.group(1) or "", text, flags=re.S)


def native_names(root):
    """(commands, events, problems) found in the native sources under root."""
    commands, events, problems = {}, {}, []
    for folder in NATIVE_DIRS:
        for path in sorted((root / folder).rglob("*.cpp")):
            where = path.relative_to(root)
            text = strip_comments(path.read_text(encoding="utf-8"))
            calls = len(re.findall(r"\badd_command\(", text)) - len(re.findall(r"\bvoid\s+\w+::add_command\(", text))
            found = re.findall(r'\badd_command\(\s*"([^"]+)"', text)
            sites = len(found)
            # A family registered in a loop: for (const char* kind : {"a", "b"}) add_command(std::string("x.") + kind, ...
            for items, prefix in re.findall(
                    r'for\s*\(\s*const\s+char\s*\*\s*(?:\w+)\s*:\s*\{([^}]*)\}\s*\)\s*'
                    r'\w+\.add_command\(\s*std::string\(\s*"([^"]*)"\s*\)\s*\+\s*\w+\s*,', text):
                found += [prefix + item for item in re.findall(r'"([^"]+)"', items)]
                sites += 1
            for name in found:
                commands.setdefault(name, str(where))
            if sites != calls:
                problems.append(f"{where}: an add_command call whose name this check cannot read; "
                                f"register it with a string literal")
            for pattern in (r'\bemit\(\s*"([^"]+)"', r'\bemit_to\([^,()]+(?:\([^()]*\))?,\s*"([^"]+)"',
                            r'\bnotify_\(\s*"([^"]+)"'):
                for name in re.findall(pattern, text):
                    events.setdefault(name, str(where))
    return commands, events, problems


def interface_keys(types_ts, interface):
    """The top-level keys of `export interface <interface> { ... }` in types.ts, or None."""
    start = re.search(r"export interface " + interface + r"\s*\{", strip_comments(types_ts))
    if not start:
        return None
    text = strip_comments(types_ts)[start.end():]
    keys, depth, line = set(), 0, ""
    for ch in text:
        if depth == 0 and ch in ";\n}":
            key = re.match(r'\s*(?:"([^"]+)"|([A-Za-z_]\w*))\??\s*:', line)
            if key:
                keys.add(key.group(1) or key.group(2))
            line = ""
            if ch == "}":
                return keys
            continue
        depth += (ch in "{[(") - (ch in "}])")
        line += ch
    return None


def check(root):
    root = pathlib.Path(root)
    commands, events, problems = native_names(root)
    if not commands or not events:
        problems.append("found no native commands or events: has the registration moved?")
    types_ts = (root / "web/src/bridge/types.ts").read_text(encoding="utf-8")
    protocol = (root / "web/src/bridge/PROTOCOL.md").read_text(encoding="utf-8")
    # Documented: named in the first cell of a table row, or in an "Event `name`" line.
    documented = set()
    for row in re.findall(r"^\|([^|\n]*)\|", protocol, flags=re.M):
        documented.update(re.findall(r"`([^`\s]+)`", row))
    documented.update(re.findall(r"^Event `([^`\s]+)`", protocol, flags=re.M))
    for kind, native, interface in (("command", commands, "Commands"), ("event", events, "Events")):
        typed = interface_keys(types_ts, interface)
        if typed is None:
            problems.append(f"web/src/bridge/types.ts: no interface {interface}")
            continue
        for name, where in sorted(native.items()):
            if name not in typed:
                problems.append(f"{kind} {name} ({where}) is not in interface {interface} of web/src/bridge/types.ts")
            if name not in documented:
                problems.append(f"{kind} {name} ({where}) is not in web/src/bridge/PROTOCOL.md")
        for name in sorted(typed - native.keys()):
            problems.append(f"{kind} {name} is in web/src/bridge/types.ts but the native side has none")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    problems = check(sys.argv[1])
    for p in problems:
        print(p)
    if not problems:
        print("bridge table and document match the native commands and events")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
