"""Compares the flags that `corvane --help` lists with the OPTIONS section of
the manual page, so that a flag added, renamed or given another default in
the code cannot go unnoticed in the manual.

As a module: help_flags(), man_flags(), compare(), render().
As a program, for an installed corvane:
    python3 manflags.py HELP_TEXT_FILE MANPAGE     (MANPAGE: a name for man, or a file)
prints each difference and exits 1 when there is any.
"""

import os
import re
import subprocess
import sys

# "  -c, --config="/etc/x.yaml"  Configuration file" or "      --insecure  ..."
HELP_ROW = re.compile(r"^  (?:-(\w), |    )?--([\w.-]+)(?:=(\S+))?")
# A tagged entry of the rendered OPTIONS section, indented by 7 columns:
# "       -c, --config=file" (its text follows on the next lines).
MAN_TAG = re.compile(r"^ {7}(?:-(\w), )?--([\w.-]+)(=\S+)?(?: {2,}\S.*)?$")


class Flag:
    def __init__(self, name, short, takes_value, default=None, text=""):
        self.name, self.short, self.takes_value = name, short, takes_value
        self.default, self.text = default, text


def help_flags(usage):
    """The flags of the "Flags:" section of the usage text, by long name."""
    flags = {}
    in_flags = False
    for line in usage.splitlines():
        if line == "Flags:":
            in_flags = True
            continue
        if not in_flags:
            continue
        m = HELP_ROW.match(line)
        if not m:
            continue
        short, name, placeholder = m.groups()
        default = None
        # The placeholder is the default, or the flag's name in capitals
        # when there is none.
        if placeholder is not None and placeholder != name.upper():
            default = placeholder.strip('"')
        flags[name] = Flag(name, short, placeholder is not None, default)
    return flags


def man_flags(rendered):
    """The tagged entries of the OPTIONS section of a rendered page (C
    locale, no hyphenation), with their text joined on one line."""
    flags = {}
    current = None
    in_options = False
    for line in rendered.splitlines():
        if re.match(r"^\S", line):
            in_options = line.strip() == "OPTIONS"
            current = None
            continue
        if not in_options:
            continue
        m = MAN_TAG.match(line)
        if m:
            short, name, value = m.groups()
            current = flags[name] = Flag(name, short, value is not None)
            rest = line[m.end(3) if value else m.end(2):].strip()
            current.text = rest
        elif current is not None and re.match(r"^ {8,}\S", line):
            current.text += " " + line.strip()
        elif line.strip():
            current = None  # a paragraph of the section that is no entry
    return flags


def compare(usage, rendered):
    """Differences between the usage text and the rendered page, as lines."""
    want, have = help_flags(usage), man_flags(rendered)
    problems = []
    if not want:
        problems.append("no flags found in the --help text")
    for name in want:
        if name not in have:
            problems.append("--%s is listed by --help but not in the manual" % name)
    for name in have:
        if name not in want:
            problems.append("--%s is in the manual but not listed by --help" % name)
    for name, w in want.items():
        h = have.get(name)
        if h is None:
            continue
        if w.short != h.short:
            problems.append("--%s: short form -%s in --help, -%s in the manual" % (name, w.short, h.short))
        if w.takes_value != h.takes_value:
            problems.append("--%s: %s in --help, %s in the manual" % (
                name, *(("takes a value" if v else "a switch") for v in (w.takes_value, h.takes_value))))
        if w.default is not None:
            text = h.text.replace('"', "")
            if not re.search(r"\bDefault " + re.escape(w.default) + r"(?![\w/])", text):
                problems.append('--%s: the manual does not give its default "%s"' % (name, w.default))
    return problems


def render(page):
    """Renders a manual page (a file path, or a name that man looks up) as
    plain text; returns (text, troff's warnings)."""
    args = ["man", "--warnings", "--nh", "--nj"]
    args += ["-l", page] if os.sep in page else [page]
    env = dict(os.environ, LC_ALL="C", MANWIDTH="100", MANPAGER="cat", PAGER="cat")
    p = subprocess.run(args, env=env, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("man %s failed (%d): %s" % (page, p.returncode, p.stderr))
    return p.stdout, p.stderr


def main(argv):
    if len(argv) != 3:
        print("usage: manflags.py HELP_TEXT_FILE MANPAGE", file=sys.stderr)
        return 2
    with open(argv[1]) as f:
        usage = f.read()
    rendered, warnings = render(argv[2])
    problems = compare(usage, rendered)
    if warnings.strip():
        problems.append("troff warnings: " + warnings.strip())
    for p in problems:
        print("manflags: " + p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
