#!/usr/bin/env bash
# ARCHITECTURE.md stays a map a newcomer reads in one sitting: at most 400 lines and 30,000
# bytes, the reference living in docs/. And every link between the pages (ARCHITECTURE.md,
# README.md, docs/*.md) to a file of the tree leads to a file that is there, so that what
# moved out of the map can be found from it.
# Usage: tests/architecture_page_test.sh [ROOT]
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"
status=0
page=ARCHITECTURE.md
lines=$(wc -l <"$page")
bytes=$(wc -c <"$page")
if [ "$lines" -gt 400 ] || [ "$bytes" -gt 30000 ]; then
  echo "$page has $lines lines and $bytes bytes; a map stays within 400 lines and 30,000 bytes (move reference to docs/)"
  status=1
fi
for file in ARCHITECTURE.md README.md docs/*.md; do
  dir=$(dirname "$file")
  # Each link target of the form ](path) or ](path#anchor) that is not an address.
  while IFS= read -r target; do
    path="${target%%#*}"
    [ -n "$path" ] || continue
    case "$path" in http://* | https://* | mailto:*) continue ;; esac
    if [ ! -e "$dir/$path" ]; then
      echo "$file: the link to $target leads to no file"
      status=1
    fi
  done < <(grep -o '](\([^)]*\))' "$file" | sed 's/^](//; s/)$//')
done
exit "$status"
