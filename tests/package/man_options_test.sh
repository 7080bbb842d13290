#!/bin/sh
# The man page keeps up with the program: every option that `picmeta --help`
# lists, long and short, appears as an option in the page's source.
#   man_options_test.sh PICMETA MAN_PAGE_SOURCE
set -eu
picmeta=$1 page=$2
help=$("$picmeta" --help)
# Option lines of the help: "  -r, --recursive ..." or "      --json ...".
options=$(printf '%s\n' "$help" | sed -n 's/^  *\(-[A-Za-z0-9], \)\{0,1\}\(--[a-z][a-z0-9-]*\).*/\1\2/p' |
  tr ',' '\n' | tr -d ' ' | sort -u)
[ -n "$options" ] || { echo "no options found in picmeta --help"; exit 1; }
missing=0
for option in $options; do
  # scdoc marks an option as *-r* or *--threads*=_N_.
  if grep -q -e "\*$option\*" "$page"; then
    echo "ok: $option"
  else
    echo "not in $page: $option"
    missing=1
  fi
done
exit $missing
