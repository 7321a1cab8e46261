#!/usr/bin/env bash
# Installs the arm64 build and the x86-64 one into scratch prefixes and checks that the two trees
# hold the same files and that their libraries export the same functions and data.
# Usage: scripts/check-arm64.sh [arm64 build, by default build/arm64]
#                               [x86-64 build, by default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

arm64=$(realpath "${1:-build/arm64}")
x86_64=$(realpath "${2:-build/release}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "check-arm64: $*" >&2
    exit 1
}

# The installed files, and the names of the global symbols that the installed library defines,
# one a line. Weak and unique symbols are left out: they are what C++ emits for inline functions,
# templates and inline variables wherever code still uses them out of line, and so depend on how
# each compiler inlines.
installed() {
    local prefix=$scratch/$2
    cmake --install "$1" --prefix "$prefix" >/dev/null
    (cd "$prefix" && find . -type f -o -type l | sort) >"$scratch/$2.files"
    "$3" -D --defined-only --format=posix "$prefix/lib/libqavren.so" |
        awk '$2 ~ /^[A-Z]$/ && $2 !~ /^[VW]$/ { print $1 }' | sort >"$scratch/$2.symbols"
}

installed "$arm64" arm64 aarch64-linux-gnu-nm
installed "$x86_64" x86_64 nm
readelf -h "$scratch/arm64/lib/libqavren.so" | grep -q 'Machine: *AArch64' ||
    fail "$arm64 is no arm64 build"
diff "$scratch/x86_64.files" "$scratch/arm64.files" ||
    fail "the arm64 tree (>) holds other files than the x86-64 one (<)"
diff "$scratch/x86_64.symbols" "$scratch/arm64.symbols" ||
    fail "the arm64 library (>) exports other symbols than the x86-64 one (<)"
echo "check-arm64: both trees hold the same $(wc -l <"$scratch/arm64.files") files," \
    "and both libraries export the same $(wc -l <"$scratch/arm64.symbols") functions and data"
