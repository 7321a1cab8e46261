#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz side by side, each for FUZZ_SECONDS (default 60) on one
# core, from its seed corpus in fuzz/corpus/<name>/. New inputs go to build/fuzz/corpus/<name>/,
# findings to build/fuzz/findings/<name>/. Exits non-zero when any target found something.
# `scripts/fuzz.sh model blob` runs only those targets; FUZZ_FLAGS adds libFuzzer flags, such as
# "-fork=1 -ignore_crashes=1" to go on after a finding. `scripts/fuzz.sh --seeds` only runs each
# target once over every input of its seed corpus, which keeps no new inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seeds_only=0
if [[ ${1:-} == --seeds ]]; then
    seeds_only=1
    shift
fi
seconds=${FUZZ_SECONDS:-60}
build=build/fuzz
declare -A programs=(
    [model]=ModelFuzzer
    [blob]=BlobFuzzer
    [container]=ContainerFuzzer
    [graph-image]=GraphImageFuzzer
    [options]=OptionsFuzzer
)
names=("$@")
if ((${#names[@]} == 0)); then
    names=(model blob container graph-image options)
fi

# The devices may hold as much as the machine's physical memory together, so the library attempts
# buffers up to it and refuses any beyond before trying. Allocating that much is therefore no
# finding by itself; using more than 2 GiB besides is. The address sanitizer marks an eighth of
# every block it hands out in its shadow, which counts as used.
malloc_mb=$(($(getconf _PHYS_PAGES) * $(getconf PAGESIZE) / 1048576))
rss_mb=$((2048 + malloc_mb / 8))

pids=()
for name in "${names[@]}"; do
    program=${programs[$name]:?"no fuzz target named $name"}
    corpus=$root/$build/corpus/$name
    findings=$root/$build/findings/$name
    mkdir -p "$corpus" "$findings"
    flags=(-rss_limit_mb="$rss_mb" -malloc_limit_mb="$malloc_mb" -timeout=30 -print_final_stats=1
        -artifact_prefix="$findings/" ${FUZZ_FLAGS:-})
    corpora=("$corpus" "$root/fuzz/corpus/$name")
    if ((seeds_only)); then
        flags+=(-runs=0)
        corpora=("$root/fuzz/corpus/$name")
    else
        flags+=(-max_total_time="$seconds")
    fi
    if [[ -f fuzz/$name.dict ]]; then
        flags+=(-dict="$root/fuzz/$name.dict")
    fi
    # The library's files, such as dumps that option words ask for, land in the scratch folder.
    mkdir -p "$build/scratch/$name"
    (cd "$build/scratch/$name" &&
        exec "$root/$build/bin/$program" "${flags[@]}" "${corpora[@]}") \
        >"$build/$name.log" 2>&1 &
    pids+=($!)
done

failed=0
for index in "${!names[@]}"; do
    if ! wait "${pids[$index]}"; then
        echo "fuzz target ${names[$index]} found something: see $build/${names[$index]}.log" >&2
        failed=1
    fi
    # A forked run reports its totals only on its last progress line.
    log=$build/${names[$index]}.log
    { grep -E '^(stat::number_of_executed_units|#[0-9]+ +DONE)' "$log" ||
        grep -E '^#[0-9]+: cov:' "$log" | tail -n 1; } | sed "s/^/${names[$index]}: /" || true
done
exit "$failed"
