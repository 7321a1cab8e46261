#!/usr/bin/env bash
# Counts with callgrind the instructions (Ir) of one inference of bench/adapter/InferenceCost.c:
# QavrenExecution_compute alone, and create, bind, compute and free together. Collection is
# limited to the measured calls; the count is their total over the runs, divided by the runs.
# Exits 1 when the compute count is over its bound.
#
#   scripts/inference-cost.sh BINARY [DIRECTORY]
#
# With DIRECTORY, the profiles stay there as compute.out and execution.out for callgrind_annotate.
set -euo pipefail

readonly kRuns=10
readonly kComputeBound=16000

if (($# < 1 || $# > 2)); then
    echo "usage: $0 BINARY [DIRECTORY]" >&2
    exit 2
fi
binary=$1
if (($# == 2)); then
    directory=$2
    mkdir -p "$directory"
else
    directory=$(mktemp -d)
    trap 'rm -rf "$directory"' EXIT
fi

# Prints the instructions per run of `mode`, measured inside `function`.
count() {
    local mode=$1 function=$2
    local profile=$directory/$mode.out
    valgrind --tool=callgrind --quiet --callgrind-out-file="$profile" \
        --toggle-collect="$function" "$binary" "$mode" "$kRuns" >&2 || exit
    local total
    total=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$profile")
    echo $((total / kRuns))
}

compute=$(count compute MeasuredCompute)
execution=$(count execution MeasuredExecution)
printf 'Instructions of one inference (Ir), mean of %d runs\n' "$kRuns"
printf '  QavrenExecution_compute:           %8d (bound %d)\n' "$compute" "$kComputeBound"
printf '  create, bind, compute and free:    %8d\n' "$execution"
if ((compute > kComputeBound)); then
    echo "QavrenExecution_compute is over its bound" >&2
    exit 1
fi
