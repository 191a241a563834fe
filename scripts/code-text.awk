# The code of a C++ line without its comments, for the checks of the tree (scripts/check-words,
# check-threads, check-services), read with awk -f before the check's own program:
# codeOf(line) gives the line with its comments blanked and its string and character literals
# kept as written; a block comment's state carries from line to line of a file (reset at each
# file's first line). It also sets `masked`: the same line with each literal's text (between its
# quotes) written as "_", so that a pattern matched on `masked` finds code alone and its place
# (RSTART, RLENGTH) is the same in the line codeOf gives. A raw string literal is read line by
# line, as if it were code.

FNR == 1 { inBlockComment = 0 }

function codeOf(line,   out, n, i, c, two, quote, d) {
  out = ""
  masked = ""
  n = length(line)
  for (i = 1; i <= n; i++) {
    c = substr(line, i, 1)
    two = substr(line, i, 2)
    if (inBlockComment) {
      if (two == "*/") { inBlockComment = 0; i++ }
      continue
    }
    if (two == "//") break
    if (two == "/*") { inBlockComment = 1; i++; out = out " "; masked = masked " "; continue }
    if (c == "\"" || c == "\047") {
      quote = c
      out = out c
      masked = masked c
      for (i++; i <= n; i++) {
        d = substr(line, i, 1)
        if (d == "\\") { out = out d substr(line, i + 1, 1); masked = masked "__"; i++; continue }
        out = out d
        masked = masked (d == quote ? d : "_")
        if (d == quote) break
      }
      continue
    }
    out = out c
    masked = masked c
  }
  return out
}
