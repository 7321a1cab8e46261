#!/usr/bin/env bash
# Makes what an arm64 build needs on an x86-64 Debian system: installs the cross compiler and
# qemu-user, and unpacks the arm64 builds of the libraries in packages.txt, with the libraries
# they need at run time, into a sysroot. They are unpacked, never installed: the arm64 -dev
# packages conflict with the installed amd64 ones.
# Usage: scripts/arm64-sysroot.sh [sysroot, by default build/sysroot-arm64]
set -euo pipefail
cd "$(dirname "$0")/.."

sysroot=${1:-build/sysroot-arm64}
host_tools=(gcc-aarch64-linux-gnu g++-aarch64-linux-gnu qemu-user)
apt_options=(-qq -o DPkg::Lock::Timeout=600)

scripts/install-packages.sh "${host_tools[@]}"
if ! command -v dpkg >/dev/null; then
    exit 0
fi

as_root=()
if ((EUID != 0)); then
    as_root=(sudo)
fi
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "Adding the arm64 architecture to dpkg"
    "${as_root[@]}" dpkg --add-architecture arm64
fi
if ! apt-cache show --no-all-versions libc6:arm64 >/dev/null 2>&1; then
    "${as_root[@]}" apt-get update "${apt_options[@]}"
fi

stamp=$sysroot/.packages
if [[ $stamp -nt scripts/packages.txt && $stamp -nt /var/lib/apt/lists ]]; then
    exit 0
fi

# The packages of the sections headed "Libraries".
mapfile -t roots < <(awk '/^#/ { libraries = /^# Libraries/; next } libraries && NF' \
    scripts/packages.txt)

# "<package> <architecture> <multi-arch> <version> <dependency>..." for each named package: its
# arm64 build, or else its build for all architectures. A dependency is the first of its
# alternatives.
describe() {
    {
        apt-cache show --no-all-versions "${@/%/:arm64}" 2>/dev/null || true
        apt-cache show --no-all-versions "$@" 2>/dev/null || true
    } | awk 'BEGIN { RS = ""; FS = "\n" } {
        package = architecture = version = dependencies = ""; multi_arch = "no"
        for (i = 1; i <= NF; i++) {
            field = $i; name = field; sub(/: .*/, "", name); sub(/^[^:]*: /, "", field)
            if (name == "Package") package = field
            else if (name == "Architecture") architecture = field
            else if (name == "Multi-Arch") multi_arch = field
            else if (name == "Version") version = field
            else if (name == "Depends" || name == "Pre-Depends") dependencies = dependencies "," field
        }
        if ((architecture != "arm64" && architecture != "all") || described[package]++) next
        line = package " " architecture " " multi_arch " " version
        count = split(dependencies, list, ",")
        for (i = 1; i <= count; i++) {
            dependency = list[i]; sub(/\|.*/, "", dependency); gsub(/\([^)]*\)|:any| /, "", dependency)
            if (dependency != "") line = line " " dependency
        }
        print line
    }'
}

# Whether a dependency comes from elsewhere: from the cross compiler, whose -dev packages are
# installed as NAME-arm64-cross, or from the host, whose own build of a Multi-Arch: foreign
# package (a tool, or data) serves every architecture. Run-time libraries such as libc6 are taken
# even so: the emulator runs the programs against this sysroot.
# Usage: provided_elsewhere <package> <multi-arch>
provided_elsewhere() {
    local cross
    cross=$(dpkg-query -W -f '${db:Status-Status}' "$1-arm64-cross" 2>/dev/null) || true
    [[ $2 == foreign || ($1 == *-dev && $cross == installed) ]]
}

# The packages and what they depend on, level by level.
declare -A seen=() is_root=()
for name in "${roots[@]}"; do
    is_root[$name]=1
done
wanted=()
level=("${roots[@]}")
while ((${#level[@]})); do
    for name in "${level[@]}"; do
        seen[$name]=1
    done
    declare -A described=()
    next=()
    while read -r name architecture multi_arch version dependencies; do
        described[$name]=1
        if [[ -z ${is_root[$name]:-} ]] && provided_elsewhere "$name" "$multi_arch"; then
            continue
        fi
        if [[ $architecture == arm64 ]]; then
            wanted+=("$name:arm64=$version")
        else
            wanted+=("$name=$version")
        fi
        for dependency in $dependencies; do
            [[ -n ${seen[$dependency]:-} ]] || next+=("$dependency")
        done
    done < <(describe "${level[@]}")
    for name in "${level[@]}"; do
        [[ -n ${described[$name]:-} ]] || { echo "arm64-sysroot: no package $name" >&2; exit 1; }
    done
    unset described
    mapfile -t level < <(printf '%s\n' "${next[@]}" | sort -u | grep .)
done

# A sysroot made from the same versions is kept.
listing=$(printf '%s\n' "${wanted[@]}" | sort)
if [[ -f $stamp && $(<"$stamp") == "$listing" ]]; then
    touch "$stamp"
    exit 0
fi

echo "Unpacking ${#wanted[@]} arm64 packages into $sysroot"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && apt-get download "${apt_options[@]}" "${wanted[@]}")
mkdir "$scratch/root"
for deb in "$scratch"/*.deb; do
    dpkg-deb -x "$deb" "$scratch/root"
done

# Links that name a path of the arm64 system lead into the sysroot instead.
while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    if [[ $target == /* ]]; then
        ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$scratch/root$target")" "$link"
    fi
done < <(find "$scratch/root" -type l -print0)

printf '%s\n' "$listing" >"$scratch/root/.packages"
rm -rf "$sysroot"
mkdir -p "$(dirname "$sysroot")"
mv "$scratch/root" "$sysroot"
