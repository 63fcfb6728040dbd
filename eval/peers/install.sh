#!/usr/bin/env bash
# Installs the evaluation's npm peers (package.json, pinned by package-lock.json
# beside it) into a scratch folder outside the source tree, where
# npm_peers.mjs and evaluate.py look for them:
#
#   VOX_EVAL_NPM_DIR, or else ${XDG_CACHE_HOME:-$HOME/.cache}/voicekit/eval-npm
#
# npm ci: exactly the locked versions and hashes, no install scripts run. When
# the folder already holds this lock's install it only says so. Called by
# scripts/setup.sh for the evaluation's group, after node and npm.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
target=${VOX_EVAL_NPM_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/voicekit/eval-npm}

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "eval peers: $tool is missing (Debian packages nodejs and npm: scripts/setup.sh installs them)" >&2
    exit 1
  fi
done

mkdir -p "$target"
if cmp -s "$here/package-lock.json" "$target/package-lock.json" && [[ -d $target/node_modules ]] &&
   cmp -s "$here/package-lock.json" "$target/node_modules/.voicekit-lock"; then
  echo "eval peers: npm packages present in $target"
  exit 0
fi
cp "$here/package.json" "$here/package-lock.json" "$target/"
(cd "$target" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
cp "$here/package-lock.json" "$target/node_modules/.voicekit-lock"
echo "eval peers: npm packages installed in $target"
