#!/usr/bin/env bash
# Installs the WebAssembly build of the TFLite runtime from the npm registry into a folder of the
# build tree (by default build/tflite-runtime), unless it is there already. The tests run the
# exported models in it; without node, npm or the registry they say so and skip those runs, so a
# failed install stops nothing.
# Usage: scripts/install-tflite-runtime.sh [folder]
set -euo pipefail
cd "$(dirname "$0")/.."

package=@tensorflow/tfjs-tflite
version=0.0.1-alpha.10
folder=${1:-build/tflite-runtime}
installed=$folder/node_modules/$package/package.json

if [[ -f $installed ]] && grep -q "\"version\": \"$version\"" "$installed"; then
    exit 0
fi
if ! command -v npm >/dev/null; then
    echo "npm is missing: the exported TFLite models are not run" >&2
    exit 0
fi
echo "Installing $package@$version into $folder"
mkdir -p "$folder"
# Only the runtime's WebAssembly files are used: no peer packages, no install scripts, no lock.
if ! npm install --prefix "$folder" --no-save --no-package-lock --omit=peer --ignore-scripts \
    --no-audit --no-fund --loglevel=error "$package@$version" >/dev/null; then
    echo "Could not install $package@$version: the exported TFLite models are not run" >&2
fi
