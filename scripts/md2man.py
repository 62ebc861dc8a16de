#!/usr/bin/env python3
"""Turns the operator manual docs/keymgmt.md into the troff manual page
keymgmt(1), so that the page says exactly what the document says.

    md2man.py INPUT.md OUTPUT.1 VERSION

It knows the Markdown that the manual uses and nothing more: headings of
three levels, paragraphs, fenced code blocks, pipe tables (rendered with
tbl), "- " lists, `code`, **strong**, *emphasis* and [links](target).
"""

import re
import sys


def escape(text: str) -> str:
    """Plain text for troff: backslashes escaped, and '-' as a real minus so
    that options can be searched and pasted."""
    return text.replace("\\", "\\e").replace("-", "\\-")


def inline(text: str) -> str:
    parts = re.split(r"(`[^`]*`)", text)
    out = []
    for part in parts:
        if part.startswith("`") and part.endswith("`") and len(part) >= 2:
            out.append("\\fB" + escape(part[1:-1]) + "\\fR")
            continue
        part = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", part)
        part = escape(part)
        part = re.sub(r"\*\*([^*]+)\*\*", r"\\fB\1\\fR", part)
        part = re.sub(r"(?<![\w*])\*([^*\s][^*]*)\*(?![\w*])", r"\\fI\1\\fR", part)
        out.append(part)
    return "".join(out)


def line_start(text: str) -> str:
    """A line that troff would take for a request is protected."""
    return "\\&" + text if text.startswith((".", "'")) else text


def table(rows: list) -> list:
    """A pipe table for tbl: every cell a text block, the column with the
    most text taking the width that is left."""
    cells = [[c.strip() for c in row.strip().strip("|").split("|")] for row in rows]
    header, body = cells[0], cells[2:]
    columns = len(header)
    body = [(row + [""] * columns)[:columns] for row in body]
    widest = max(range(columns), key=lambda c: max(len(row[c]) for row in body + [header]))
    formats = ["lx" if c == widest else "l" for c in range(columns)]
    out = [".TS", "allbox tab(\t);", " ".join(["lb"] * columns), " ".join(formats) + "."]
    out.append("\t".join(inline(c) for c in header))
    for row in body:
        out.append("\t".join("T{\n" + line_start(inline(c)) + "\nT}" for c in row))
    out.append(".TE")
    return out


def convert(markdown: str, version: str) -> str:
    lines = markdown.splitlines()
    out = ["'\\\" t", ".\\\" Generated from docs/keymgmt.md by scripts/md2man.py; edit that file instead."]
    title = lines[0].lstrip("# ").strip()
    name, _, summary = title.partition(" — ")
    out.append(f'.TH {name.upper()} 1 "" "VTKeyMgmt {version}" "User Commands"')
    out += [".SH NAME", f"{escape(name)} \\- {escape(summary or 'manual')}"]
    out += [".SH SYNOPSIS", "\\fBkeymgmt\\fR [\\fB\\-\\-store\\fR \\fIPATH\\fR] [\\fB\\-\\-key\\-file\\fR \\fIPATH\\fR]"
            " [\\fB\\-\\-registry\\fR \\fIFILE\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR...]", ".SH DESCRIPTION"]
    paragraph: list = []
    i = 1

    def flush() -> None:
        if paragraph:
            out.append(".PP")
            out.extend(line_start(inline(p)) for p in paragraph)
            paragraph.clear()

    while i < len(lines):
        line = lines[i]
        stripped = line.strip()
        if stripped.startswith("```"):
            flush()
            i += 1
            out += [".PP", ".RS 4", ".nf"]
            while i < len(lines) and not lines[i].strip().startswith("```"):
                out.append(line_start(escape(lines[i])))
                i += 1
            out += [".fi", ".RE"]
        elif stripped.startswith("### "):
            flush()
            out += [".SS " + inline(stripped[4:])]
        elif stripped.startswith("## "):
            flush()
            out += [".SH " + inline(stripped[3:]).upper()]
        elif stripped.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].strip().startswith("|"):
                rows.append(lines[i])
                i += 1
            out += table(rows)
            continue
        elif stripped.startswith("- "):
            flush()
            item = [stripped[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out += [".IP \\(bu 2"] + [line_start(inline(p)) for p in item]
            continue
        elif not stripped:
            flush()
        else:
            paragraph.append(stripped)
        i += 1
    flush()
    return "\n".join(out) + "\n"


def main() -> int:
    if len(sys.argv) != 4:
        print("usage: md2man.py INPUT.md OUTPUT.1 VERSION", file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as source:
        page = convert(source.read(), sys.argv[3])
    with open(sys.argv[2], "w", encoding="utf-8") as target:
        target.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
