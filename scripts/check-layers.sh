#!/usr/bin/env bash
# Fails when a file under src/ includes a header of another layer that src/layers.txt does
# not allow it, or when a directory of src/ has no line in that table.
set -euo pipefail
cd "$(dirname "$0")/../src"

{
  grep -v '^[[:space:]]*#' layers.txt | sed 's/^/TABLE /'
  for dir in */; do echo "DIR ${dir%/}"; done
  grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^/"]+/' -- */ || true
} | awk '
  $1 == "TABLE" {
    sub(/^TABLE /, ""); split($0, parts, ":"); layer = parts[1]; gsub(/[[:space:]]/, "", layer)
    if (layer == "") next
    known[layer] = 1; allowed[layer] = " " parts[2] " "
    next
  }
  $1 == "DIR" { dirs[$2] = 1; next }
  {
    split($0, at, ":"); file = at[1]; line = at[2]
    text = substr($0, length(file) + length(line) + 3)
    layer = file; sub(/\/.*/, "", layer)
    target = text; sub(/^[^"]*"/, "", target); sub(/\/.*/, "", target)
    if (target != layer && (target in dirs) && index(allowed[layer], " " target " ") == 0) {
      printf "src/%s:%s: layer %s may not include %s: %s\n", file, line, layer, target, text
      failed = 1
    }
  }
  END {
    for (dir in dirs) if (!(dir in known)) { print "src/" dir ": no line in src/layers.txt"; failed = 1 }
    if (!failed) print "layering: every include follows src/layers.txt"
    exit failed
  }'
