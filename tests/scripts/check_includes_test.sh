#!/usr/bin/env bash
# The climbing-include check on small trees: downward and same-layer includes
# pass, one include into a higher folder fails and is named, in a git work
# tree (git grep) and in a plain folder alike.
set -uo pipefail

check=${1:?usage: check_includes_test.sh PATH/TO/check-includes}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

make_tree() {  # DIR: a tree whose includes all run down or stay on a layer
  mkdir -p "$1"/{platform,core,avlink,gps,gsensor,record,app}
  printf '#include <vector>\n' >"$1/platform/clock.h"
  printf '#include "platform/clock.h"\n#include "core/log.h"\n' >"$1/core/log.cpp"
  printf '#include "gsensor/ring.h"\n' >"$1/gps/fix.cpp"    # same layer
  printf '#include "gps/fix.h"\n' >"$1/gsensor/ring.cpp"    # same layer
  printf '  # include "avlink/msg.h"\n' >"$1/record/file.cpp"
  printf '#include "record/file.h"\n' >"$1/app/main.cpp"
}

for kind in git plain; do
  tree="$work/$kind"
  make_tree "$tree"
  if [[ $kind == git ]]; then
    git -C "$tree" init -q && git -C "$tree" add -A
  fi
  out=$("$check" "$tree" 2>&1) || fail "$kind: a tree whose includes run down was refused: $out"

  # Each a file with one climbing include after a downward one: refused, and
  # named. The last is not added to git: files not yet added are checked too.
  for case in 'avlink/launch.cpp record/file.h' 'core/state.h avlink/msg.h' 'platform/host.cpp sim/board.h'; do
    read -r file header <<<"$case"
    printf '#include <cstdio>\n#include "%s"\n' "$header" >"$tree/$file"
    [[ $kind == git && $file != platform/host.cpp ]] && git -C "$tree" add -A
    if out=$("$check" "$tree" 2>&1); then
      fail "$kind: $file including $header passed"
    elif ! grep -q "$file:2 includes $header" <<<"$out"; then
      fail "$kind: the climbing include of $file is not named: $out"
    elif [[ $(grep -c 'climbing include' <<<"$out") != 1 ]]; then
      fail "$kind: more than the one climbing include reported: $out"
    fi
    rm "$tree/$file"
    [[ $kind == git ]] && git -C "$tree" add -A
  done
done

if ((failures)); then
  echo "$failures failed"
  exit 1
fi
echo "check-includes: all cases passed"
