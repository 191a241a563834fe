#!/usr/bin/env python3
"""Checks that no error is swallowed where it must not be (scripts/check-catches runs it).

Usage: check-catches.py ROOT   prints one line per fault, "FILE:LINE: ...", and exits with 1
when there is any.

The source is read as the compiler reads its text: comments, string and character literals
(raw ones too) and numbers with digit separators are read as such, so a brace or a `throw`
inside them counts for nothing. The library's error classes are read from src/ (`class X :
public Y {`, `using X = Y;`). Each catch is judged by what it takes and by its body:

- Catch-all: `catch (...)`, `std::exception`, `std::runtime_error`, or a base of the library's
  errors (a class of src/ that other errors derive from) other than the ones that name one
  kind of failure (KIND_BASES). It passes when its body rethrows on every path (clean-up),
  or when it stands at a place of PLACES and says so: "// catch-all: PLACE: why".
- Fault: a logic error, a program fault of the standard library (FAULTS) or a fault of the
  library (a class derived from one of FAULT_ROOTS). It passes when its body rethrows it or ends
  the command (`fail(...)`) on every path, or says "// handled fault: why".
- Store error: an error declared in the database layer that is no fault (SQLiteError), caught
  in the database layer. It passes when its body throws on every path, or says
  "// handled: why" (what it handles and why the failure does not read as done).
- Any catch by value.

"On every path" is proven simply, and what cannot be proven is refused: the body holds no
return, break, continue or goto, and its last statement (nested blocks skipped) is the throw.
A marker is a comment inside the catch's body or on the line where the body ends.
"""

import os
import re
import sys

# Places where a catch-all may stand without rethrowing, with what each one is.
PLACES = {
    "top": "a program's top",
    "thread": "a thread's edge",
    "request": "a server's request edge",
    "callback": "the edge of a callback that a C library calls",
    "report": "a report or log line that never fails its caller",
    "teardown": "clean-up that cannot throw",
    "contract": "a call whose documented failure is std::runtime_error",
}
# Bases of the library's errors that name one kind of failure a place may handle.
KIND_BASES = {"ServiceError"}  # an outside service's failure
# The library's faults: these classes and every class derived from them.
FAULT_ROOTS = {"DataFault"}
# The standard library's catch-alls and program faults (their last name).
STD_ALL = {"exception", "runtime_error"}
FAULTS = {
    "logic_error", "invalid_argument", "domain_error", "length_error", "out_of_range", "future_error",
    "bad_optional_access", "bad_variant_access", "bad_any_cast", "bad_function_call", "bad_cast", "bad_typeid",
    "bad_weak_ptr", "bad_expected_access",
}
DATABASE = "src/drovi/database/"

LEXEME = re.compile(
    r"""(?P<comment>//[^\n]*|/\*.*?\*/)"""
    r"""|(?P<raw>(?:u8|[uUL])?R"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)")"""
    r"""|(?P<number>\d[\w.]*'[\w'.]*)"""
    r"""|(?P<text>"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*')""",
    re.S,
)
# Each pattern starts with its word, which the regular expression engine finds fast; what comes
# before the word is looked at after.
CATCH = re.compile(r"catch\s*\(")
ESCAPE = re.compile(r"(?<![\w])(return|break|continue|goto|co_return)(?![\w])")
BRACKETS = {"(": re.compile(r"[()]"), "{": re.compile(r"[{}]")}
BLOCK = re.compile(r"\{[^{}]*\}")
RETHROW = r"(?:throw\s*;|(?:std::)?rethrow_exception\s*\(\s*(?:std::)?current_exception\s*\(\s*\)\s*\)\s*;)"
FAIL = r"(?:[A-Za-z_]\w*::)*fail\s*\([^;]*\)\s*;"
THROW = r"(?:throw(?![\w])[^;]*;|(?:std::)?rethrow_exception\s*\([^;]*\)\s*;)"
CLASSES = [
    re.compile(word + r"\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)\s*(?:final\s*)?:(?!:)\s*([^{;()]*)\{") for word in ("class", "struct")
]
ALIAS = re.compile(r"using\s+(\w+)\s*=\s*(?:typename\s+)?([\w:]+)\s*;")
CONTROL = re.compile(r"^(?:if|for|while|switch|catch|do|else|try)(?![\w])")
FUNCTION_END = re.compile(
    r"(?:\)|\])\s*(?:mutable\s*)?(?:const\s*)?(?:&{1,2}\s*)?(?:noexcept(?:\s*\([^()]*\))?\s*)?"
    r"(?:(?:override|final)\s*)*(?:->[^{]*)?$"
)


def spaces(text):
    """`text` made blank, its line breaks kept."""
    return re.sub(r"[^\n]", " ", text) if "\n" in text else " " * len(text)


def blanked(text):
    """The text with comments and the insides of literals blanked (line breaks kept), and the
    comments as (offset, text)."""
    out = []
    comments = []
    last = 0
    for m in LEXEME.finditer(text):
        out.append(text[last:m.start()])
        piece = m.group(0)
        if m.group("comment"):
            comments.append((m.start(), piece))
            out.append(spaces(piece))
        elif m.group("raw") or m.group("text"):
            quote = piece.index('"') if m.group("raw") else 0
            inside = piece[quote + 1:-1]
            out.append(piece[:quote + 1] + spaces(inside) + piece[-1])
        else:
            out.append(piece)
        last = m.end()
    out.append(text[last:])
    return "".join(out), comments


def words(pattern, text):
    """The matches of `pattern` that start a word."""
    return [m for m in pattern.finditer(text) if m.start() == 0 or not (text[m.start() - 1].isalnum() or
                                                                         text[m.start() - 1] == "_")]


def closing(code, start, opener, closer):
    """The offset of the bracket that closes the one at `start`, or -1."""
    depth = 0
    for m in BRACKETS[opener].finditer(code, start):
        depth += 1 if m.group(0) == opener else -1
        if depth == 0:
            return m.start()
    return -1


class Errors:
    """The error classes of src/: each one's bases, the classes others derive from, and aliases."""

    def __init__(self, texts):
        self.bases = {}
        self.aliases = {}
        classes = [(path, m) for path, text in texts for pattern in CLASSES for m in words(pattern, text)]
        for path, m in classes:
            names = set()
            for base in m.group(2).split(","):
                base = re.sub(r"(?<![\w])(public|protected|private|virtual)(?![\w])", " ", base)
                base = re.sub(r"\s+", "", base)
                if base:
                    names.add(base)
            self.bases.setdefault(m.group(1), set()).update(names)
        for path, text in texts:
            for m in words(ALIAS, text):
                self.aliases[m.group(1)] = m.group(2)
        self.errors = {name for name in self.bases if self.reaches(name, self.is_std_error)}
        self.derived = {}
        for name in self.errors:
            for base in self.bases[name]:
                last = self.last(base)
                if not base.lstrip(":").startswith("std::") and last in self.errors:
                    self.derived.setdefault(last, set()).add(name)
        self.declared_in = {}
        for path, m in classes:
            if m.group(1) in self.errors:
                self.declared_in.setdefault(m.group(1), path)

    @staticmethod
    def last(name):
        return name.lstrip(":").split("::")[-1]

    @staticmethod
    def is_std_error(name):
        name = name.lstrip(":")
        last = name.split("::")[-1]
        return name.startswith("std::") and (
            last == "exception" or last.endswith("_error") or last.startswith("bad_") or last in FAULTS)

    def reaches(self, name, test, seen=None):
        """Whether `name` or a class it derives from passes `test`."""
        seen = seen if seen is not None else set()
        if test(name):
            return True
        last = self.last(name)
        if name.lstrip(":").startswith("std::") or last in seen or last not in self.bases:
            return False
        seen.add(last)
        return any(self.reaches(base, test, seen) for base in self.bases[last])

    def kind(self, caught, seen=()):
        """"all", "fault", "store" or "" (a narrow catch), and how to name it."""
        if caught == "...":
            return "all", caught
        name = caught.lstrip(":")
        last = self.last(name)
        library = not name.startswith("std::") and last in self.errors
        if not library and last in self.aliases and last not in seen:
            kind, _ = self.kind(self.aliases[last], seen + (last,))
            return kind, caught
        if not library:
            if last in STD_ALL:
                return "all", caught
            return ("fault" if last in FAULTS else ""), caught
        if self.reaches(name, lambda n: self.last(n) in FAULT_ROOTS or (
                n.lstrip(":").startswith("std::") and self.last(n) in FAULTS)):
            return "fault", caught
        if last in self.derived and last not in KIND_BASES:
            return "all", caught + ", a base of errors"
        if self.declared_in.get(last, "").startswith(DATABASE):
            return "store", caught
        return "", caught


def caught_type(declaration):
    """The type a catch's declaration names, and whether it takes it by value."""
    t = re.sub(r"\s+", " ", declaration).strip()
    if t == "...":
        return t, False
    t = re.sub(r"(?<![\w])(const|volatile)(?![\w])", " ", t)
    by_value = "&" not in t and "*" not in t
    if "&" in t:
        t = t[:t.index("&")]
    elif "*" in t:
        t = t[:t.index("*")]
    elif re.search(r"[\w>]\s+[A-Za-z_]\w*\s*$", t):
        t = re.sub(r"\s+[A-Za-z_]\w*\s*$", "", t)
    return re.sub(r"\s+", "", t), by_value


def ends_with(body, *terminals):
    """Whether every path through the block `body` ends in one of `terminals` (regexes of a
    statement): no return, break, continue or goto in it, and the last statement is one."""
    inside = body[1:-1]
    if ESCAPE.search(inside):
        return False
    while True:
        flat = BLOCK.sub("{}", inside)
        if flat == inside:
            break
        inside = flat
    return re.search(r"(?:^|[;{}])\s*(?:" + "|".join(terminals) + r")\s*$", inside) is not None


def function_heads(code):
    """For each offset of a '{', the text before it back to the previous ';', '{' or '}'."""
    heads = {}
    previous = -1
    for m in re.finditer(r"[{};]", code):
        if m.group(0) == "{":
            heads[m.start()] = code[previous + 1:m.start()].strip()
        previous = m.start()
    return heads


def enclosing_function(code, offset, heads):
    """The head of the innermost function (or lambda) around `offset`, or ""."""
    stack = []
    for m in re.finditer(r"[{}]", code[:offset]):
        if m.group(0) == "{":
            stack.append(m.start())
        elif stack:
            stack.pop()
    for start in reversed(stack):
        head = re.sub(r"\s+", " ", heads.get(start, ""))
        if head and not CONTROL.match(head) and FUNCTION_END.search(head):
            return head
    return ""


def check_file(path, text, errors, faults):
    code, comments = blanked(text)
    line_starts = [0] + [m.end() for m in re.finditer("\n", code)]

    def line_of(offset):
        lo, hi = 0, len(line_starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if line_starts[mid] <= offset:
                lo = mid
            else:
                hi = mid - 1
        return lo + 1

    catches = []
    for m in words(CATCH, code):
        close = closing(code, m.end() - 1, "(", ")")
        if close < 0:
            continue
        brace = re.compile(r"\s*").match(code, close + 1).end()
        if brace >= len(code) or code[brace] != "{":
            continue
        end = closing(code, brace, "{", "}")
        if end < 0:
            continue
        catches.append((m.start(), code[m.end():close], brace, end))

    heads = None
    for index, (start, declaration, brace, end) in enumerate(catches):
        line = line_of(start)
        where = f"{path}:{line}"
        caught, by_value = caught_type(declaration)
        if by_value:
            faults.append(f"{where}: a catch by value ({caught}); catch by reference")
        kind, named = errors.kind(caught)
        if not kind:
            continue
        body = code[brace:end + 1]
        # Its own comments: inside the body or after it on its last line, not those of a catch
        # nested in it or of the next catch on that line.
        line_end = code.find("\n", end)
        limit = len(code) if line_end < 0 else line_end
        for other in catches[index + 1:]:
            if other[0] > end:
                limit = min(limit, other[0])
                break
        nested = [(s, e) for s, _, _, e in catches if start < s and e < end]
        said = " ".join(c for offset, c in comments
                        if start <= offset < limit and not any(s <= offset <= e for s, e in nested))
        in_database = path.startswith(DATABASE)

        if kind == "fault":
            if not ends_with(body, RETHROW, FAIL) and not re.search(r"handled fault:\s*\S", said):
                faults.append(f"{where}: a catch of a fault ({named}) that lets the command go on")
        elif kind == "store":
            if in_database and not ends_with(body, THROW, FAIL) and not re.search(
                    r"(?<![\w-])handled:\s*\S", said):
                faults.append(f"{where}: a catch of a store error ({named}) in the database layer that neither "
                              f"passes it on on every path nor says what it handles in a \"handled:\" comment")
        else:
            marker = re.search(r"catch-all:\s*([\w-]*)\s*(:?)\s*(\S?)", said)
            if not marker:
                if not ends_with(body, RETHROW):
                    faults.append(f"{where}: a catch-all ({named}) that does not rethrow on every path and stands "
                                  f"at no marked place")
                continue
            place, colon, reason = marker.groups()
            if place not in PLACES or not colon:
                faults.append(f"{where}: a catch-all ({named}) whose \"catch-all:\" comment names no place of "
                              f"the list ({', '.join(PLACES)})")
            elif not reason:
                faults.append(f"{where}: a catch-all ({named}) whose \"catch-all:\" comment gives no reason")
            elif in_database and place != "teardown" and not ends_with(body, RETHROW):
                faults.append(f"{where}: a catch-all ({named}) marked \"{place}\" in the database layer, where only "
                              f"\"teardown\" stands")
            elif place == "top" and path.startswith("src/drovi/"):
                faults.append(f"{where}: a catch-all ({named}) marked \"top\" inside src/drovi/, where no program "
                              f"starts")
            elif place in ("thread", "callback") and not re.search(r"current_exception\s*\(", body):
                faults.append(f"{where}: a catch-all ({named}) marked \"{place}\" that does not hand on "
                              f"std::current_exception()")
            elif place == "contract" and errors.last(caught) != "runtime_error":
                faults.append(f"{where}: a catch-all ({named}) marked \"contract\" that takes more than "
                              f"std::runtime_error")
            elif place == "teardown":
                heads = heads if heads is not None else function_heads(code)
                head = enclosing_function(code, start, heads)
                if not re.search(r"(?<![\w])noexcept(?!\s*\(\s*false)", head) and "~" not in head:
                    faults.append(f"{where}: a catch-all ({named}) marked \"teardown\" outside a noexcept function "
                                  f"or destructor")


def main():
    root = sys.argv[1]
    if not os.path.isdir(os.path.join(root, "src")):
        print(f"check-catches: {root}/src is missing", file=sys.stderr)
        return 1
    texts = []
    for folder, dirs, files in os.walk(os.path.join(root, "src")):
        dirs.sort()
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                full = os.path.join(folder, name)
                with open(full, encoding="utf-8", errors="replace") as f:
                    texts.append((os.path.relpath(full, root).replace(os.sep, "/"), f.read()))
    texts.sort(key=lambda item: item[0].encode())
    errors = Errors(texts)
    faults = []
    for path, text in texts:
        if CATCH.search(text):
            check_file(path, text, errors, faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
