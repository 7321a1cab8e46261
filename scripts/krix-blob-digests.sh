#!/usr/bin/env bash
# Keeps and compares the digests of what compiling for KRIX gives: krix-blob-writer compiles the
# benchmark networks and a file of outside networks, and this script takes a SHA-256 digest of
# each network's compiled bytes, or of its failure. `write` records them in DIGESTS; `check`
# compiles again and prints every network whose digest changed, appeared or went away, exiting
# 1 if any did. A change that must keep the compiled bytes is checked so: digests written
# before it, checked after it. Keep DIGESTS out of the repository: it names the outside files.
#
#   scripts/krix-blob-digests.sh write|check DIGESTS [NETWORKS] [FOLDER]
#
# NETWORKS defaults to ../shared/conformance/networks.jsonl.gz, read in place. With FOLDER, the
# blobs and compiled bytes stay there for cmp; the writer is build/release/bin/krix-blob-writer
# (`cmake --build --preset release --target krix-blob-writer`).
set -euo pipefail

if (($# < 2 || $# > 4)) || [[ $1 != write && $1 != check ]]; then
    echo "usage: $0 write|check DIGESTS [NETWORKS] [FOLDER]" >&2
    exit 2
fi
mode=$1
digests=$2
networks=${3:-../shared/conformance/networks.jsonl.gz}
writer=${KRIX_BLOB_WRITER:-build/release/bin/krix-blob-writer}
if (($# == 4)); then
    folder=$4
    mkdir -p "$folder"
    rm -f "$folder"/*.blob "$folder"/*.bytes "$folder"/*.failed
else
    folder=$(mktemp -d)
    trap 'rm -rf "$folder"' EXIT
fi

"$writer" "$folder" "$networks" >"$folder/log" 2>&1 || {
    echo "$writer failed; its log is $folder/log" >&2
    exit 1
}
current=$(cd "$folder" && sha256sum -- *.bytes *.failed 2>/dev/null | sort -k 2)

if [[ $mode == write ]]; then
    printf '%s\n' "$current" >"$digests"
    echo "$(wc -l <"$digests") digests written to $digests"
    exit 0
fi
if changed=$(diff <(sort -k 2 "$digests") <(printf '%s\n' "$current")); then
    echo "$(wc -l <"$digests") compilations the same"
    exit 0
fi
echo "compilations that changed (< before, > now):"
printf '%s\n' "$changed" | grep '^[<>]'
exit 1
