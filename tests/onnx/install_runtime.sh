#!/usr/bin/env bash
# Installs onnxruntime-node at the given version into DIR/node_modules with
# npm, once (a later run finds it there). The registry's package carries the
# CPU runtime for Linux; its install script only fetches GPU libraries from
# elsewhere, so it is not run.
#
#   install_runtime.sh DIR VERSION
set -euo pipefail
dir=$1 version=$2
source "$(dirname "${BASH_SOURCE[0]}")/../support/missing_package.sh"
command -v node >/dev/null || missing_package "node is not installed (Debian nodejs)"
command -v npm >/dev/null || missing_package "npm is not installed (Debian npm)"

have_version() {
  node -e 'const p = require(process.argv[1]); process.exit(p.version === process.argv[2] ? 0 : 1)' \
    "$dir/node_modules/onnxruntime-node/package.json" "$version" 2>/dev/null
}
if ! have_version; then
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-save --no-package-lock --no-audit --no-fund --ignore-scripts \
    "onnxruntime-node@$version"
fi
have_version || { echo "FAIL: onnxruntime-node $version is not in $dir after npm install"; exit 1; }
node -e 'const ort = require(process.argv[1]); console.log(`onnxruntime-node ${ort.env.versions.node} in ${process.argv[2]}`)' \
  "$dir/node_modules/onnxruntime-node" "$dir"
