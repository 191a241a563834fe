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

"On every path" is proven simply, and what cannot be proven is refused with the line where the
proof gave up (see `unproven`): no return, break, continue or goto outside a lambda or a local
class in the body, and its last statement the throw, or an if/else (or block) whose every branch
ends with it, after the body's last preprocessor line. The handler of a constructor's or a
destructor's function-try-block rethrows by the language when it ends (`ends_by_language`).
A marker is a comment inside the catch's body (or its head), or after it when the whole catch
stands on one line; one on the line above the catch or after the brace that ends it on another
line is named, with where it must stand, when the catch is refused.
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
ESCAPE_OR_BRACE = re.compile(r"(?:return|break|continue|goto|co_return)(?![\w])|\{")
BRACKETS = {"(": re.compile(r"[()]"), "{": re.compile(r"[{}]"), "[": re.compile(r"[\[\]]")}
WORD = re.compile(r"[A-Za-z_]\w*")
WORD_END = re.compile(r"[A-Za-z_]\w*$")
FUNCTION_NAME = re.compile(
    r"(?<![\w])((?:[A-Za-z_]\w*\s*(?:<[^;{}()<>]*(?:<[^;{}()<>]*>[^;{}()<>]*)*>)?\s*::\s*)*~?\s*[A-Za-z_]\w*)\s*$")
# The head of a lambda's body: its captures' ']', then template parameters, parameters,
# specifiers and a return type, each there or not.
LAMBDA_HEAD = re.compile(
    r"\]\s*(?:<[^;{}]*>\s*)?(?:\(.*\)\s*)?"
    r"(?:(?:mutable|constexpr|consteval|static|noexcept(?:\s*\(.*\))?)(?![\w])\s*)*(?:->[^;{}]*)?$",
    re.S,
)
LOCAL_CLASS = re.compile(r"^(?:template\s*<.*>\s*)?(?:class|struct|union|enum)(?![\w])", re.S)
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


def opening(code, close, opener, closer):
    """The offset of the bracket that opens the one at `close`, or -1."""
    depth = 0
    for i in range(close, -1, -1):
        if code[i] == closer:
            depth += 1
        elif code[i] == opener:
            depth -= 1
            if depth == 0:
                return i
    return -1


def back(code, i):
    """The offset of the last character at or before `i` that is no space, or -1."""
    while i >= 0 and code[i].isspace():
        i -= 1
    return i


def word_before(code, i):
    """The word that ends at or just before `i` (spaces skipped) and its start, or ("", i)."""
    end = back(code, i) + 1
    m = WORD_END.search(code, max(0, end - 256), end)
    return (m.group(0), m.start()) if m else ("", end)


def directives(code):
    """The code with its preprocessor lines blanked (line breaks kept), and each such line's
    (offset, directive)."""
    out = []
    found = []
    continued = False
    offset = 0
    for line in code.split("\n"):
        stripped = line.strip()
        if continued or stripped.startswith("#"):
            if not continued:
                found.append((offset, "#" + re.match(r"#\s*(\w*)", stripped).group(1)))
            continued = stripped.endswith("\\")
            out.append(" " * len(line))
        else:
            out.append(line)
        offset += len(line) + 1
    return "\n".join(out), found


def own_scope(code, brace):
    """Whether the '{' at `brace` opens a body that is a scope of its own inside a catch: a
    lambda's (its return is the lambda's) or a local class's (its functions' are theirs)."""
    cut = max(code.rfind(";", 0, brace), code.rfind("{", 0, brace), code.rfind("}", 0, brace))
    head = code[cut + 1:brace]
    if LOCAL_CLASS.match(head.strip()):
        return True
    m = LAMBDA_HEAD.search(head)
    while m:
        square = opening(code, cut + 1 + m.start(), "[", "]")
        before = back(code, square - 1)
        # `[[likely]] {` is an attribute and `a[i](x)` a call, not a lambda's captures: these
        # come after an expression (a word that is no keyword, a ')' or ']'), captures do not.
        if (square >= 0 and code[square + 1] != "[" and m.group(0).count("(") == m.group(0).count(")")
                and (before < 0 or code[before] not in ")][" and not (
                    (code[before].isalnum() or code[before] == "_")
                    and word_before(code, before)[0] not in ("return", "co_return", "co_yield", "throw")))):
            return True
        m = LAMBDA_HEAD.search(head, m.start() + 1)
    return False


class Statement:
    """One statement of a catch's body: its kind, where it starts and ends (past its last
    character), and for an `if` its branches, for a block its inside."""

    def __init__(self, kind, start, end, **parts):
        self.kind, self.start, self.end = kind, start, end
        self.parts = parts


def past(code, i, limit):
    """The offset past the bracket that closes the one at `i`, or `limit` when it is not closed
    before it."""
    close = closing(code, i, code[i], ")]}"["([{".index(code[i])])
    return limit if close < 0 or close >= limit else close + 1


def skip(code, i, limit):
    while i < limit and code[i].isspace():
        i += 1
    return i


def statement(code, i, limit):
    """The statement that starts at `i` (no space there) and ends at or before `limit`."""
    if code[i] == "{":
        close = closing(code, i, "{", "}")
        close = limit - 1 if close < 0 or close >= limit else close
        return Statement("block", i, close + 1, inside=(i + 1, close))
    if code[i] == ";":
        return Statement("empty", i, i + 1)
    m = WORD.match(code, i)
    word = m.group(0) if m else ""
    j = m.end() if m else i
    if word == "if":
        j = skip(code, j, limit)
        if code.startswith("constexpr", j):
            j = skip(code, j + len("constexpr"), limit)
        if code.startswith("!", j):
            j = skip(code, j + 1, limit)
        if code.startswith("consteval", j):
            j = skip(code, j + len("consteval"), limit)
        elif j < limit and code[j] == "(":
            j = skip(code, past(code, j, limit), limit)
        if j >= limit:
            return Statement("if", i, limit, then=None, otherwise=None)
        then = statement(code, j, limit)
        k = skip(code, then.end, limit)
        otherwise = None
        if re.match(r"else(?![\w])", code[k:limit]):
            e = skip(code, k + 4, limit)
            if e < limit:
                otherwise = statement(code, e, limit)
        return Statement("if", i, (otherwise or then).end, then=then, otherwise=otherwise)
    if word in ("for", "while", "switch") and code[skip(code, j, limit):skip(code, j, limit) + 1] == "(":
        j = skip(code, past(code, skip(code, j, limit), limit), limit)
        end = statement(code, j, limit).end if j < limit else limit
        return Statement(word, i, end)
    if word == "do":
        j = skip(code, j, limit)
        body = statement(code, j, limit) if j < limit else None
        return Statement(word, i, simple_end(code, body.end if body else limit, limit))
    if word == "try":
        j = skip(code, j, limit)
        end = statement(code, j, limit).end if j < limit else limit
        while True:
            k = skip(code, end, limit)
            handler = CATCH.match(code, k)
            if not handler:
                break
            k = skip(code, past(code, handler.end() - 1, limit), limit)
            end = statement(code, k, limit).end if k < limit else limit
        return Statement(word, i, end)
    return Statement("simple", i, simple_end(code, i, limit))


def simple_end(code, i, limit):
    """The end of the statement that runs from `i` to its ';' (brackets in it skipped)."""
    while i < limit:
        c = code[i]
        if c == ";":
            return i + 1
        i = past(code, i, limit) if c in "([{" else i + 1
    return limit


def statements(code, start, limit):
    found = []
    i = skip(code, start, limit)
    while i < limit:
        found.append(statement(code, i, limit))
        i = skip(code, found[-1].end, limit)
    return found


def unproven(code, brace, end, terminals, marks, by_language=False):
    """Why not every path through the block from `brace` to `end` ends in one of `terminals`
    (regexes of a statement), as (offset, reason), or None when they all do. `code` has its
    preprocessor lines blanked and `marks` lists them. What it cannot prove counts as not:
    a return, break, continue or goto outside a lambda or local class in it; a last statement
    that is neither one of them nor an if/else (or block) whose every branch ends in one; a
    preprocessor line after a branch's last statement, which may leave it out. When the
    language rethrows at the block's end (`by_language`), only the first counts."""
    i = brace + 1
    for m in ESCAPE_OR_BRACE.finditer(code, brace + 1, end):
        if m.start() < i:
            continue
        if m.group(0) == "{":
            if own_scope(code, m.start()):
                i = closing(code, m.start(), "{", "}") + 1
            continue
        word = m.group(0)
        if not (m.start() > 0 and (code[m.start() - 1].isalnum() or code[m.start() - 1] == "_")):
            verb = "leaves" if word in ("return", "co_return") else "may leave"
            return m.start(), f"`{word}` {verb} the catch without a throw"
    if by_language:
        return None
    terminal = re.compile(r"\s*(?:" + "|".join(terminals) + r")\s*")

    def conditional(start, stop):
        for offset, directive in marks:
            if start <= offset < stop:
                return offset, f"`{directive}` may leave out its throw"
        return None

    def ends(s, stop, last):
        if s.kind == "simple":
            if terminal.fullmatch(code, s.start, s.end):
                return conditional(s.start, stop)
            return s.start, f"{last} is not a throw"
        if s.kind == "block":
            return block(*s.parts["inside"], last)
        if s.kind == "if":
            then, otherwise = s.parts["then"], s.parts["otherwise"]
            if otherwise is None:
                return s.start, "an `if` without an `else` may pass its throw by"
            return (conditional(then.end, otherwise.start) or ends(then, then.end, "a branch's last statement")
                    or ends(otherwise, stop, "a branch's last statement"))
        if s.kind == "empty":
            return s.start, f"{last} is empty"
        return s.start, f"{last} (`{s.kind}`) is not a throw"

    def block(start, stop, last):
        found = statements(code, start, stop)
        if not found:
            return start - 1, "its body is empty"
        return conditional(found[-1].end, stop) or ends(found[-1], stop, last)

    return block(brace + 1, end, "its last statement")


def ends_by_language(code, catch):
    """Whether the handler whose `catch` starts at `catch` belongs to a constructor's or a
    destructor's function-try-block, whose handler the language rethrows when it ends."""
    i = catch
    while True:
        close = back(code, i - 1)
        if close < 0 or code[close] != "}":
            return False
        brace = opening(code, close, "{", "}")
        if brace < 0:
            return False
        paren = back(code, brace - 1)
        if paren >= 0 and code[paren] == ")":
            word, start = word_before(code, opening(code, paren, "(", ")") - 1)
            if word == "catch":
                i = start
                continue
        break
    # The try-block's '{': `try` just before it, or before a constructor's member initializers.
    k = back(code, brace - 1)
    while k >= 0:
        c = code[k]
        if c in ")}":
            k = back(code, opening(code, k, "({"[")}".index(c)], c) - 1)
            continue
        if c in ";{":
            return False
        if c.isalnum() or c == "_":
            word, start = word_before(code, k)
            if word == "try":
                break
            k = back(code, start - 1)
            continue
        k = back(code, k - 1)
    if k < 0:
        return False
    # What stands before `try`: a function's declarator ends there, a statement's does not.
    k = back(code, start - 1)
    while k >= 0:
        word, word_start = word_before(code, k)
        if word in ("const", "volatile", "noexcept", "override", "final") and word_start + len(word) == k + 1:
            k = back(code, word_start - 1)
        elif code[k] == "&":
            k = back(code, k - 1)
        elif code[k] == ")" and word_before(code, opening(code, k, "(", ")") - 1)[0] == "noexcept":
            k = back(code, opening(code, k, "(", ")") - 1)
            k = back(code, word_before(code, k)[1] - 1)
        else:
            break
    if k < 0 or code[k] != ")":
        return False
    paren = opening(code, k, "(", ")")
    name = FUNCTION_NAME.search(code, 0, back(code, paren - 1) + 1)
    if not name:
        return False
    parts = [re.sub(r"<.*>", "", part).strip() for part in re.sub(r"\s+", "", name.group(1)).split("::")]
    if parts[-1].startswith("~"):
        return True
    if len(parts) > 1:
        return parts[-1] == parts[-2]
    if parts[-1] in ("if", "while", "for", "switch", "catch"):
        return False
    # A constructor declared in its class: the innermost class around it bears its name.
    stack = []
    for m in re.finditer(r"[{}]", code[:paren]):
        if m.group(0) == "{":
            stack.append(m.start())
        elif stack:
            stack.pop()
    for open_brace in reversed(stack):
        cut = max(code.rfind(";", 0, open_brace), code.rfind("{", 0, open_brace), code.rfind("}", 0, open_brace))
        owner = re.search(r"(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)", code[cut + 1:open_brace])
        if owner:
            return owner.group(1) == parts[-1]
    return False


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
    in_nd = None  # the code without its preprocessor lines, and those lines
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
        # Its own comments: inside the body (or its head), and after it when the whole catch
        # stands on one line; not those of a catch nested in it or of the next catch on that line.
        # A comment on the line above it, or after the brace that ends it on another line, is
        # no mark of it: the reader takes it for the code's next to it.
        line_end = code.find("\n", end)
        limit = len(code) if line_end < 0 else line_end
        for other in catches[index + 1:]:
            if other[0] > end:
                limit = min(limit, other[0])
                break
        one_line = line_of(end) == line
        nested = [(s, e) for s, _, _, e in catches if start < s and e < end]
        said = " ".join(c for offset, c in comments
                        if start <= offset < (limit if one_line else end)
                        and not any(s <= offset <= e for s, e in nested))
        above = line_starts[max(line - 2, 0)]
        outside = [(offset, c) for offset, c in comments
                   if (above <= offset < start or (not one_line and end < offset < limit))
                   and not any(b <= offset <= e and not b < start < e for _, _, b, e in catches)]
        in_database = path.startswith(DATABASE)
        if in_nd is None:
            in_nd = directives(code)

        def why(terminals, mark):
            """Why the body is not proven to end in one of `terminals`, for the message, or ""."""
            proof = unproven(in_nd[0], brace, end, terminals, in_nd[1], ends_by_language(in_nd[0], start))
            if proof is None:
                return ""
            text = f"; line {line_of(proof[0])}: {proof[1]}"
            for offset, c in outside:
                if re.search(mark, c):
                    text += (f"; the mark on line {line_of(offset)} stands outside the catch: the mark must stand "
                             f"inside the catch's body")
                    break
            return text

        if kind == "fault":
            if not re.search(r"handled fault:\s*\S", said):
                reason = why((RETHROW, FAIL), r"handled fault:")
                if reason:
                    faults.append(f"{where}: a catch of a fault ({named}) that lets the command go on{reason}")
        elif kind == "store":
            if in_database and not re.search(r"(?<![\w-])handled:\s*\S", said):
                reason = why((THROW, FAIL), r"(?<![\w-])handled:")
                if reason:
                    faults.append(f"{where}: a catch of a store error ({named}) in the database layer that neither "
                                  f"passes it on on every path nor says what it handles in a \"handled:\" comment"
                                  f"{reason}")
        else:
            marker = re.search(r"catch-all:\s*([\w-]*)\s*(:?)\s*(\S?)", said)
            if not marker:
                reason = why((RETHROW,), r"catch-all:")
                if reason:
                    faults.append(f"{where}: a catch-all ({named}) that does not rethrow on every path and stands "
                                  f"at no marked place{reason}")
                continue
            place, colon, reason = marker.groups()
            if place not in PLACES or not colon:
                faults.append(f"{where}: a catch-all ({named}) whose \"catch-all:\" comment names no place of "
                              f"the list ({', '.join(PLACES)})")
            elif not reason:
                faults.append(f"{where}: a catch-all ({named}) whose \"catch-all:\" comment gives no reason")
            elif in_database and place != "teardown" and why((RETHROW,), r"$^"):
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
