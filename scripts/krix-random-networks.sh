#!/usr/bin/env bash
# Runs the seeded random quantised networks of the accelerator's tests over a range of seeds,
# in both 8-bit types, and sums the figures of every chunk: networks built, run on the
# functional model, refused by the support query (by operation code), failed (by seed).
#
#   scripts/krix-random-networks.sh FIRST COUNT [JOBS] [BUILD]
#
# Seeds FIRST to FIRST + COUNT - 1 run in chunks of 200 seeds, JOBS at a time (3 by default),
# with the test program of BUILD (build/release by default). Exits 1 when a network failed; the
# output of a failed chunk stays in the log directory that the summary names.
set -euo pipefail

readonly kChunk=200

if (($# < 2 || $# > 4)); then
    echo "usage: $0 FIRST COUNT [JOBS] [BUILD]" >&2
    exit 2
fi
first=$1
count=$2
jobs=${3:-3}
build=${4:-build/release}
program=$build/bin/proprietary_tests
if [[ ! -x $program ]]; then
    echo "$program is not built" >&2
    exit 2
fi

logs=$(mktemp -d)

# Runs one chunk of seeds into its own log.
run_chunk() {
    local start=$1 size=$2
    QAVREN_RANDOM_SEED=$start QAVREN_RANDOM_COUNT=$size "$program" \
        --gtest_filter='*KRIXRandomNetworkRun*' >"$logs/chunk-$start.log" 2>&1 || true
}

start=$first
end=$((first + count))
while ((start < end)); do
    while (($(jobs -rp | wc -l) >= jobs)); do
        wait -n
    done
    size=$((end - start < kChunk ? end - start : kChunk))
    run_chunk "$start" "$size" &
    start=$((start + size))
done
wait

# A chunk that crashed or hung has no figures of its own: the sums would hide it.
for log in "$logs"/chunk-*.log; do
    if (($(grep -c '^random networks ' "$log") != 2)); then
        echo "$log ended without the figures of both types" >&2
        exit 1
    fi
done

# The figures lines: "random networks <type> <first>..<last>: <built> built, <run> run,
# <refused> refused, <failed> failed", then "  refused operation <code>: <times>" and
# "  failed seed <seed>".
cat "$logs"/chunk-*.log | awk '
    /^random networks / {
        type = $3
        built[type] += $5; run[type] += $7; refused[type] += $9; failed[type] += $11
    }
    /^  refused operation / { sub(":", "", $3); codes[type " " $3] += $4 }
    /^  failed seed / { seeds[type] = seeds[type] " " $3 }
    END {
        bad = 0
        for (type in built) {
            printf "%s: %d built, %d run, %d refused, %d failed\n", type, built[type],
                run[type], refused[type], failed[type]
            for (key in codes) {
                split(key, part, " ")
                if (part[1] == type) {
                    printf "  refused operation %s: %d\n", part[2], codes[key]
                }
            }
            if (failed[type] > 0) {
                printf "  failed seeds:%s\n", seeds[type]
                bad = 1
            }
        }
        exit bad
    }' && status=0 || status=$?
if ((status != 0)); then
    echo "logs of every chunk: $logs"
    exit 1
fi
rm -rf "$logs"
