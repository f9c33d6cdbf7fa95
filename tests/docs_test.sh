#!/usr/bin/env bash
# The docs against the programs: every option a program's help lists is in its table in docs/,
# and no table lists an option the program lacks; every member in the records' field tables is
# in its table in docs/records.md, whose first column lists the record's own members in the order
# they are written and nothing else; every relative link in README.md and docs/*.md reaches a file of the tree (and a heading, when it
# names one). A table follows a marker line, <!-- options: PROGRAM --> or <!-- members: RECORD -->,
# and ends at the first line that is not a table row.
# Usage: docs_test.sh VANTREL VANTREL_STORE VANTREL_REPORT RECORDS_MEMBERS
set -euo pipefail
vantrel=$1
store=$2
report=$3
members=$4
root="$(cd "$(dirname "$0")/.." && pwd)"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The table after the marker in FILE: its rows, as they are.
table_after() {
  awk -v m="<!-- $2 -->" '$0 == m {on = 1; next} on && /^\|/ {print; next} on {exit}' "$1"
}
# The options a table lists: every `-name` in its first column.
table_options() {
  table_after "$1" "options: $2" | awk -F'|' 'NR > 2 {print $2}' |
    grep -o '`-[a-z][a-z-]*' | tr -d '`' | sort -u
}
# Compares two sorted lists, naming what either lacks.
same_set() {
  local what=$1 listed=$2 documented=$3
  [[ -n $listed ]] || fail "$what: the program's side is empty (did its help or source change?)"
  [[ -n $documented ]] || fail "$what: no table found"
  local missing extra
  missing=$(comm -23 <(echo "$listed") <(echo "$documented"))
  extra=$(comm -13 <(echo "$listed") <(echo "$documented"))
  [[ -z $missing ]] || fail "$what: the docs lack" $missing
  [[ -z $extra ]] || fail "$what: the docs name what does not exist:" $extra
}

# vantrel and vantrel-report list an option a line, indented two spaces; vantrel-store lists
# its commands with their options, then -h, -help and -version.
help_of() { "$1" -h 2>&1 || true; }
vantrel_options=$(help_of "$vantrel" | grep -o '^  -[a-z][a-z-]*' | tr -d ' ' | sort -u)
report_options=$(help_of "$report" | grep -E '^  -[a-z]' | sed 's/^  //' |
  grep -oE '(^|, )-[a-z][a-z-]*' | sed 's/^, //' | sort -u)
store_options=$(help_of "$store" | grep -E '^  (ls|export|check|prune|copy|vacuum|-[a-z])' |
  grep -oE '(^|[ [])-[a-z][a-z-]*' | tr -d ' [' | sort -u)
same_set "vantrel -h against docs/guide.md" "$vantrel_options" \
  "$(table_options "$root/docs/guide.md" vantrel)"
same_set "vantrel-store -h against docs/store.md" "$store_options" \
  "$(table_options "$root/docs/store.md" vantrel-store)"
same_set "vantrel-report -h against docs/report.md" "$report_options" \
  "$(table_options "$root/docs/report.md" vantrel-report)"

# The members of RECORD as the records' field tables list them: its own, in the order they are
# written, and every one (those written inside or beside another too).
own_members() { "$members" | awk -v r="$1" '$1 == r && NF == 2 {print $2}'; }
all_members() { "$members" | awk -v r="$1" '$1 == r {print $2}' | sort -u; }
# Every `name` of a members table, and those of its first column in the order they appear.
table_members() {
  table_after "$root/docs/records.md" "members: $1" | awk -F'|' 'NR > 2' |
    grep -oE '`[a-z_]+`' | tr -d '`' | sort -u
}
first_column_members() {
  table_after "$root/docs/records.md" "members: $1" | awk -F'|' 'NR > 2 {print $2}' |
    grep -oE '`[a-z_]+`' | tr -d '`'
}
check_members() {
  local record=$1 own documented missing extra
  own=$(own_members "$record")
  [[ -n $own ]] || fail "$record: the field tables list no members"
  documented=$(first_column_members "$record")
  missing=$(comm -23 <(all_members "$record") <(table_members "$record"))
  extra=$(comm -13 <(echo "$own" | sort -u) <(echo "$documented" | sort -u))
  [[ -z $missing ]] || fail "docs/records.md, $record: lacks" $missing
  [[ -z $extra ]] || fail "docs/records.md, $record: names what is not written:" $extra
  if [[ -z $missing && -z $extra && $own != "$documented" ]]; then
    fail "docs/records.md, $record: the first column is not in the order of writing:" $documented
  fi
}
for record in row trade summary manifest; do
  check_members "$record"
done

# The anchors of a Markdown file's headings, as the page renders them.
anchors() {
  grep -E '^#+ ' "$1" | sed -E 's/^#+ //' | tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g'
}
# Relative links, [text](target): the file exists, and so does an anchor after # in a .md file.
for doc in "$root/README.md" "$root"/docs/*.md; do
  while IFS= read -r target; do
    case $target in http://* | https://* | mailto:*) continue ;; esac
    path=${target%%#*}
    file=$doc
    [[ -z $path ]] || file="$(dirname "$doc")/$path"
    if [[ ! -e $file ]]; then
      fail "${doc#"$root"/}: link to $target: no such file"
    elif [[ $target == *'#'* && $file == *.md ]] && ! anchors "$file" | grep -qxF "${target#*#}"; then
      fail "${doc#"$root"/}: link to $target: no such heading"
    fi
  done < <(grep -oE '\]\([^)[:space:]]+\)' "$doc" | sed -E 's/^\]\(//; s/\)$//')
done

if ((failures > 0)); then
  echo "$failures problems" >&2
  exit 1
fi
echo "docs agree with the programs and their links resolve"
