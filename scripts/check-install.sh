#!/usr/bin/env bash
# Installs a build into a scratch prefix, moves the installed tree, and builds and runs the first
# example against it twice: through the CMake package and through pkg-config.
# Usage: scripts/check-install.sh [build folder, by default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath "${1:-build/release}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unset LD_LIBRARY_PATH

fail() {
    echo "check-install: $*" >&2
    exit 1
}

cmake --install "$build" --prefix "$scratch/installed" >/dev/null
mv "$scratch/installed" "$scratch/moved"
prefix=$scratch/moved

# The library, its stand-ins, the C header and the package descriptions; nothing else.
allowed='lib/libqavren\.so(\.[0-9]+)*|lib/qavren-host/lib[a-z_]+\.so|include/qavren/Qavren\.h'
allowed+='|lib/cmake/Qavren/Qavren[A-Za-z-]*\.cmake|lib/pkgconfig/qavren\.pc'
if grep -vxE "$scratch/installed/($allowed)" "$build/install_manifest.txt"; then
    fail "installs more than the library needs (above)"
fi
[[ $(readelf -d "$prefix/lib/libqavren.so" | grep SONAME) == *'[libqavren.so.5]'* ]] ||
    fail "libqavren.so lacks the soname libqavren.so.5"
if grep -rlF -e "$scratch/installed" -e "$build" -e "$PWD" "$prefix"; then
    fail "the files above name the build or install tree"
fi

expected='1.5 2.25 3.125 4.0625'

mkdir "$scratch/consumer"
cp examples/first.c "$scratch/consumer/"
cat >"$scratch/consumer/CMakeLists.txt" <<'END'
cmake_minimum_required(VERSION 3.25)
project(Consumer LANGUAGES C)
find_package(Qavren 5.0 CONFIG REQUIRED)
add_executable(first first.c)
target_link_libraries(first PRIVATE Qavren::qavren)
END
cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/consumer/build" >/dev/null
[[ $("$scratch/consumer/build/first") == "$expected" ]] || fail "the CMake-built program went wrong"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
libdir=$(realpath "$(pkg-config --variable=libdir qavren)")
# shellcheck disable=SC2046 # pkg-config gives several words
"${CC:-cc}" -std=c11 -o "$scratch/first" examples/first.c $(pkg-config --cflags --libs qavren) \
    -Wl,-rpath,"$libdir"
[[ $("$scratch/first") == "$expected" ]] || fail "the pkg-config-built program went wrong"

echo "check-install: the moved tree builds and runs the first example both ways"
