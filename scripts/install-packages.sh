#!/usr/bin/env bash
# Installs those of the packages in packages.txt, and of those named as arguments, that are missing.
set -euo pipefail

mapfile -t wanted < <(grep -v -e '^#' -e '^$' "$(dirname "$0")/packages.txt")
wanted+=("$@")

if ! command -v dpkg-query >/dev/null; then
    echo "This is no Debian system. Make sure it has what these packages provide: ${wanted[*]}" >&2
    exit 0
fi

missing=()
for package in "${wanted[@]}"; do
    if [[ $(dpkg-query -W -f '${db:Status-Status}' "$package" 2>/dev/null) != installed ]]; then
        missing+=("$package")
    fi
done
if ((${#missing[@]} == 0)); then
    exit 0
fi

as_root=()
if ((EUID != 0)); then
    as_root=(sudo)
fi

echo "Installing ${missing[*]}"
if ! { "${as_root[@]}" apt-get update -qq &&
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}"; }; then
    echo "Could not install these Debian packages: ${missing[*]}" >&2
    exit 1
fi
