#!/usr/bin/env bash
# The Kubernetes Indexed Job, read with awk (no kubectl here): completions, parallelism and the
# -shards argument agree, -shard is the completion index from the downward API, every pod writes
# its own file pair on the claimed volume, the pods of a node share one rate file in a folder of
# the node, and memory is requested and capped. The shared store: -store names the Service of
# deploy/kubernetes/store.yaml, and no password is in any manifest: the worker and the server
# take it from the same Secret. The run's name is written once, as the Job's name, and reaches the
# pods through its label. Rendered for each completion index (the variables Kubernetes fills in
# replaced), the arguments are ones the vantrel binary takes. The same checks must reject
# manifests broken in the ways an edit breaks them.
# Usage: deploy_kubernetes_test.sh VANTREL
set -euo pipefail
vantrel=$1
dir="$(cd "$(dirname "$0")/.." && pwd)/deploy/kubernetes"
manifest=$dir/job.yaml
store_manifest=$dir/store.yaml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The YAML document holding the Job, comments dropped.
job_doc() {
  awk '/^---/{if (job) exit; doc=""; next}
       {sub(/[ \t]+#.*$/, ""); if ($0 ~ /^[ \t]*#/ || $0 ~ /^[ \t]*$/) next; doc=doc $0 "\n"}
       /^kind:[ \t]*Job[ \t]*$/{job=1}
       END{if (job) printf "%s", doc}' "$1"
}
# The value of the first "key: value" line, quotes removed.
value_of() {
  awk -v k="$1" '{ if (match($0, "^[ \t]*(- )?" k ":[ \t]*")) {
                     v = substr($0, RLENGTH + 1); gsub(/["\047]/, "", v); print v; exit } }'
}
# The container's args, one per line: the block list under "args:".
args_of() {
  awk '/^[ \t]*args:[ \t]*$/{on=1; ind=-1; next}
       on { match($0, /^[ \t]*/); if (ind < 0) ind = RLENGTH
            if (RLENGTH != ind || $0 !~ /^[ \t]*- /) exit
            v = $0; sub(/^[ \t]*- /, "", v); gsub(/^["\047]|["\047]$/, "", v); print v }'
}
# The argument after $1.
arg_after() { awk -v k="$1" 'prev == k {print; exit} {prev = $0}'; }
# Kubernetes quantity to bytes (the suffixes a memory figure uses).
bytes() {
  awk -v q="$1" 'BEGIN { n = q + 0; s = q; sub(/^[0-9.]+/, "", s)
    m["Ki"]=2^10; m["Mi"]=2^20; m["Gi"]=2^30; m["k"]=1e3; m["M"]=1e6; m["G"]=1e9; m[""]=1
    if (!(s in m)) { print -1; exit } printf "%.0f\n", n * m[s] }'
}

# The argument text Kubernetes replaces with the variable.
# shellcheck disable=SC2016
index_ref='$(JOB_COMPLETION_INDEX)'

# The lines of env entry $1 (a document on stdin), up to the next entry.
env_entry() {
  awk -v n="$1" '$0 ~ "- name:[ \t]*" n "[ \t]*$" {on=1; next}
                 on && /^[ \t]*- / {exit}
                 on {print}'
}
# The Secret an env entry (lines on stdin) takes its value from; nothing for a literal value.
secret_of() {
  awk '/^[ \t]*value:/{exit}
       /secretKeyRef:/{on=1; next}
       on && /name:/{v=$0; sub(/.*name:[ \t]*/, "", v); gsub(/["\047]/, "", v); print v; exit}'
}
# The document of kind $2 in file $1, comments dropped.
doc_of() {
  awk -v kind="$2" '/^---/{if (hit) exit; doc=""; next}
       {sub(/[ \t]+#.*$/, ""); if ($0 ~ /^[ \t]*#/ || $0 ~ /^[ \t]*$/) next; doc=doc $0 "\n"}
       $0 ~ "^kind:[ \t]*" kind "[ \t]*$" {hit=1}
       END{if (hit) printf "%s", doc}' "$1"
}

# Prints one line per problem found with the store: Job manifest $1, store manifest $2.
store_problems() {
  local doc args uri secret service server_secret f
  doc=$(job_doc "$1")
  args=$(args_of <<<"$doc")
  uri=$(arg_after -store <<<"$args")
  [ -n "$uri" ] || { echo "no -store argument"; return 0; }
  [[ $uri =~ ^postgres(ql)?:// ]] || echo "-store '$uri' is not a PostgreSQL URI"
  local authority=${uri#*://}
  authority=${authority%%[/?]*}
  if [[ $authority == *@* && ${authority%@*} == *:* ]]; then echo "-store holds a password"; fi
  if [[ $uri =~ [?\&](ssl)?password= ]]; then echo "-store holds a password parameter"; fi
  secret=$(env_entry PGPASSWORD <<<"$doc" | secret_of)
  [ -n "$secret" ] || echo "PGPASSWORD does not come from a Secret"
  service=$(doc_of "$2" Service | awk '/^metadata:/{on=1} on && /name:/{print $2; exit}')
  local host=${authority#*@} port=5432
  if [[ $host == *:* ]]; then port=${host##*:}; fi
  host=${host%%:*}
  [ "$host" = "$service" ] || echo "-store host '$host' is not the store's Service '$service'"
  doc_of "$2" Service | grep -Eq "^[ \t]*port:[ \t]*$port[ \t]*$" ||
    echo "-store port $port is not the Service's port"
  server_secret=$(doc_of "$2" StatefulSet | env_entry POSTGRES_PASSWORD | secret_of)
  [ -n "$server_secret" ] || echo "POSTGRES_PASSWORD does not come from a Secret"
  [ "$server_secret" = "$secret" ] ||
    echo "the server's Secret '$server_secret' is not the worker's '$secret'"
  for f in "$1" "$2"; do
    if grep -Eq '^kind:[ \t]*Secret[ \t]*$' "$f"; then echo "$(basename "$f") holds a Secret"; fi
  done
  return 0
}

# The container's args for completion index $2 of Job document $1, as the pod gets them.
rendered_args() {
  local name
  name=$(awk '/^metadata:/{on=1; next} on && /^[^ ]/{exit} on && /^  name:/{print $2; exit}' <<<"$1")
  args_of <<<"$1" | sed -e "s/\$(JOB_COMPLETION_INDEX)/$2/g" -e "s/\$(RUN_NAME)/$name/g"
}

# The run's name is the Job's: RUN_NAME comes from the pods' job-name label in every container,
# and no other name is written.
run_name_problems() {
  local doc=$1 entries
  entries=$(grep -c -- '- name:[ 	]*RUN_NAME[ 	]*$' <<<"$doc" || true)
  [ "$entries" -eq 2 ] || echo "RUN_NAME is not set in both containers ($entries entries)"
  [ "$(grep -c "fieldPath:[ \t]*metadata.labels\['job-name'\]" <<<"$doc" || true)" -eq "$entries" ] ||
    echo "RUN_NAME does not come from the job-name label"
  if env_entry RUN_NAME <<<"$doc" | grep -q '^[ 	]*value:'; then echo "RUN_NAME written as a value"; fi
}

# Every pod's arguments, as rendered, are taken by vantrel: with -h after them it stops at the
# first bad one (status 2) or prints its help (status 0).
binary_problems() {
  local doc=$1 completions i out status
  completions=$(value_of completions <<<"$doc")
  [[ $completions =~ ^[1-9][0-9]*$ ]] || return 0
  : >"$work/outs"
  for ((i = 0; i < completions; i++)); do
    mapfile -t rendered < <(rendered_args "$doc" "$i")
    status=0
    "$vantrel" "${rendered[@]}" -h >/dev/null 2>"$work/err" || status=$?
    [ "$status" -eq 0 ] || echo "pod $i: vantrel refuses its arguments: $(tail -n 1 "$work/err")"
    out=$(arg_after -out < <(printf '%s\n' "${rendered[@]}"))
    echo "$out" >>"$work/outs"
  done
  [ "$(sort -u "$work/outs" | wc -l)" -eq "$completions" ] || echo "pods share a result file"
}

# Prints one line per problem found in manifest $1.
problems() {
  local doc args completions parallelism shards
  doc=$(job_doc "$1")
  [ -n "$doc" ] || { echo "no Job document"; return; }
  run_name_problems "$doc"
  binary_problems "$doc"
  args=$(args_of <<<"$doc")
  completions=$(value_of completions <<<"$doc")
  parallelism=$(value_of parallelism <<<"$doc")
  shards=$(arg_after -shards <<<"$args")
  [ "$(value_of completionMode <<<"$doc")" = Indexed ] || echo "completionMode is not Indexed"
  [[ $completions =~ ^[1-9][0-9]*$ ]] || echo "completions '$completions' is not a count"
  [ "$parallelism" = "$completions" ] ||
    echo "parallelism $parallelism differs from completions $completions"
  [ "$shards" = "$completions" ] || echo "-shards '$shards' differs from completions $completions"
  [ "$(arg_after -shard <<<"$args")" = "$index_ref" ] ||
    echo "-shard is not \$(JOB_COMPLETION_INDEX)"
  # The variable must come from the completion index annotation, in the same env entry.
  awk '/- name:[ \t]*JOB_COMPLETION_INDEX[ \t]*$/{on=1; next} on && /- name:/{exit}
       on && /fieldPath:/{print; exit}' <<<"$doc" |
    grep -q "metadata.annotations\['batch.kubernetes.io/job-completion-index'\]" ||
    echo "JOB_COMPLETION_INDEX does not come from the completion index annotation"
  local flag path mount
  mount=$(value_of mountPath <<<"$doc")
  for flag in -out -trades-out; do
    path=$(arg_after "$flag" <<<"$args")
    [[ $path == *"$index_ref"* ]] || echo "$flag '$path' is not per shard"
    [[ -n $mount && $path == "$mount"/* ]] || echo "$flag '$path' is not under the volume at '$mount'"
  done
  [ "$(arg_after -out <<<"$args")" != "$(arg_after -trades-out <<<"$args")" ] ||
    echo "-out and -trades-out are the same file"
  grep -q '^[ \t]*claimName:' <<<"$doc" || echo "the volume is not a PersistentVolumeClaim"
  # The pods of one node share the rate limits through one file in a folder of the node.
  local rate rate_mount
  rate=$(arg_after -rate-file <<<"$args")
  rate_mount=$(awk '/- name:[ \t]*rate[ \t]*$/{getline; if (/mountPath:/) {print $2; exit}}' <<<"$doc")
  [[ -n $rate_mount && $rate == "$rate_mount"/* ]] ||
    echo "-rate-file '$rate' is not on the mounted rate volume"
  awk '/- name:[ \t]*rate[ \t]*$/{on=1; next} on && /- name:/{exit} on && /hostPath:/{print; exit}' \
    <<<"$doc" | grep -q hostPath || echo "the rate volume is not a folder of the node (hostPath)"
  local request limit
  request=$(awk '/^[ \t]*requests:/{on=1} on && /memory:/{print $2; exit}' <<<"$doc")
  limit=$(awk '/^[ \t]*limits:/{on=1} on && /memory:/{print $2; exit}' <<<"$doc")
  if [ -z "$request" ] || [ -z "$limit" ]; then
    echo "memory request or limit missing"
  elif [ "$(bytes "$request")" -le 0 ] || [ "$(bytes "$limit")" -lt "$(bytes "$request")" ]; then
    echo "memory request $request and limit $limit are not a request below a limit"
  fi
}

fail=0
found=$(problems "$manifest"; store_problems "$manifest" "$store_manifest")
if [ -n "$found" ]; then
  echo "FAIL: $manifest, $store_manifest:" >&2
  printf '  %s\n' "$found" >&2
  fail=1
fi

# Each edit must be caught.
while IFS='|' read -r what edit; do
  sed -E "$edit" "$manifest" >"$work/broken.yaml"
  if cmp -s "$manifest" "$work/broken.yaml"; then
    echo "FAIL: the edit for '$what' changed nothing" >&2
    fail=1
  elif [ -z "$(problems "$work/broken.yaml")" ]; then
    echo "FAIL: not caught: $what" >&2
    fail=1
  fi
done <<'EOF'
parallelism changed alone|s/^(  parallelism:) .*/\1 7/
completions changed alone|s/^(  completions:) .*/\1 7/
-shards changed alone|/"-shards"/{n;s/"[0-9]+"/"7"/}
-shard fixed|/"-shard"$/{n;s/"\$\(JOB_COMPLETION_INDEX\)"/"0"/}
index taken from another field|s/job-completion-index/job-index/
not Indexed|s/completionMode: Indexed/completionMode: NonIndexed/
one result file for all shards|s/results-\$\(JOB_COMPLETION_INDEX\)/results/
output outside the volume|s/"\/data\/\$\(RUN_NAME\)\/trades/"\/tmp\/trades/
limit below request|s/memory: 64Mi/memory: 16Mi/
no shared rate file|/"-rate-file"/{N;d}
rate volume per pod|s/^( *)hostPath:$/\1emptyDir: {}/
rate file outside its volume|s/"\/rate\/vantrel-rate"/"\/tmp\/vantrel-rate"/
an option vantrel lacks|s/"-rate-file"/"-rate-files"/
a value vantrel refuses|/"-shards"/{n;s/"3"/"three"/}
the run name written as a value|/- name: RUN_NAME/{n;s/valueFrom:/value: "run-1"/}
the run name from another field|0,/job-name/s/metadata.labels\['job-name'\]/metadata.name/
EOF

# Each edit of the Job or the store manifest must be caught by the store's checks.
while IFS='|' read -r file what edit; do
  job=$manifest store=$store_manifest target=$manifest
  [ "$file" = job ] || target=$store_manifest
  sed -E "$edit" "$target" >"$work/broken.yaml"
  if [ "$file" = job ]; then job=$work/broken.yaml; else store=$work/broken.yaml; fi
  if cmp -s "$target" "$work/broken.yaml"; then
    echo "FAIL: the edit for '$what' changed nothing" >&2
    fail=1
  elif [ -z "$(store_problems "$job" "$store")" ]; then
    echo "FAIL: not caught: $what" >&2
    fail=1
  fi
done <<'EOF'
job|password in the URI|s#postgresql://vantrel@#postgresql://vantrel:hunter2@#
job|password parameter in the URI|s#sslmode=prefer#sslmode=prefer\&password=hunter2#
job|worker's password given as a literal|/name: PGPASSWORD/{n;s/valueFrom:/value: "hunter2"/}
job|no store|/"-store"/{N;d}
job|another host|s#@vantrel-store:#@other-store:#
job|another port|s#vantrel-store:5432#vantrel-store:6432#
job|worker's Secret renamed|/secretKeyRef:/{n;s/name: vantrel-store/name: other/}
store|server's Secret renamed|/secretKeyRef:/{n;s/name: vantrel-store/name: other/}
store|server's password given as a literal|/name: POSTGRES_PASSWORD/{n;s/valueFrom:/value: "hunter2"/}
store|Service renamed|0,/name: vantrel-store/s/name: vantrel-store/name: other-store/
store|a Secret in the manifest|$a ---\napiVersion: v1\nkind: Secret\nmetadata:\n  name: vantrel-store\nstringData:\n  password: hunter2
EOF

exit "$fail"
