#!/usr/bin/env python3
"""Lists the functions of internal linkage that two source files of one library
both define under the same name.

The libraries compile in batches of files (a unity build), where every file's
anonymous namespace becomes one.  Two internal functions of one name then
overload each other, and a call may silently reach the other file's function
instead of a compile error.  Each library's internal names must therefore be
its own: give the helper one shared definition, or another name.

Usage: unity_names.py <library folder>...   (exit 1 when a name is shared)
"""
import collections
import os
import re
import sys

KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "alignof", "decltype", "static_assert",
            "catch", "operator", "new", "delete", "throw", "noexcept", "alignas", "defined"}


def strip(text):
    """The text without comments, string and character literals (kept as blanks)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            i = n if j < 0 else j + 2
            out.append(" ")
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(")" + m.group(1) + '"', i)
                i = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""')
            else:
                out.append(c)
                i += 1
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append(c + c)
        else:
            out.append(c)
            i += 1
    return "".join(out)


def internal_functions(path):
    """Names of the functions a file defines in an anonymous namespace or as static at namespace scope."""
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    text = re.sub(r"^\s*#.*$", "", text, flags=re.M)
    names = set()
    stack = []  # 'anon', 'ns' or 'block' per open brace
    statement = ""
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "{":
            head = statement.strip()
            if re.fullmatch(r"(inline\s+)?namespace", head):
                stack.append("anon")
            elif re.fullmatch(r"(inline\s+)?namespace\s+[\w:]+", head) or re.fullmatch(r'extern\s*""', head):
                stack.append("ns")
            else:
                at_namespace = all(s != "block" for s in stack)
                if at_namespace:
                    record(head, "anon" in stack, names)
                stack.append("block")
            statement = ""
        elif c == "}":
            if stack:
                stack.pop()
            statement = ""
        elif c == ";":
            statement = ""
        else:
            statement += c
        i += 1
    return names


def record(head, anonymous, names):
    """Adds the name of the function whose definition head precedes a brace."""
    m = re.search(r"([A-Za-z_]\w*)\s*\((?:[^()]|\([^()]*\))*\)\s*(?:const\s*)?(?:noexcept\s*)?(?:->[^{]*)?$", head)
    if not m or m.group(1) in KEYWORDS:
        return
    before = head[: m.start(1)]
    if "=" in before or "::" in before.rstrip()[-2:] or not re.search(r"[\w>*&]\s*$", before):
        return  # a member defined out of class, a lambda or an initialiser, no return type
    if before.rstrip().endswith("::"):
        return
    if anonymous or re.match(r"\s*(template\s*<[^>]*>\s*)?static\b", before):
        names.add(m.group(1))


def main(folders):
    shared = 0
    for folder in folders:
        owners = collections.defaultdict(list)
        for root, dirs, files in os.walk(folder):
            dirs[:] = [d for d in dirs if d not in ("tests", "programs", "plugins")]
            for f in files:
                if f.endswith((".cpp", ".c")):
                    path = os.path.join(root, f)
                    for name in internal_functions(path):
                        owners[name].append(os.path.relpath(path))
        for name, paths in sorted(owners.items()):
            if len(paths) > 1:
                shared += 1
                print(f"{name}: " + ", ".join(sorted(paths)))
    if shared:
        print(f"{shared} internal function name(s) defined in more than one file of a library; "
              "batched compilation may call the wrong one. Share one definition or rename.")
    return 1 if shared else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
