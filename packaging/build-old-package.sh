#!/usr/bin/env bash
# Builds the single package `kestrelbox` that came before the split into kestrelbox-roon and
# kestrelbox-companion, from this repository's history, for the upgrade test:
#   packaging/build-old-package.sh OUT_DIR
# It is the last commit before the split, in a temporary worktree, built with its own release preset.
set -euo pipefail
out=$(realpath "${1:?usage: build-old-package.sh OUT_DIR}")
src=$(cd "$(dirname "$0")/.." && pwd)

# The split is the first commit whose packaging installs components.
split=$(git -C "$src" log --reverse --format=%H -S CPACK_DEB_COMPONENT_INSTALL -- packaging/cpack.cmake | head -n1)
if [ -z "$split" ] || ! old=$(git -C "$src" rev-parse --verify -q "$split^"); then
  echo "build-old-package: the commit before the split is not in this clone's history (a shallow clone?)" >&2
  exit 1
fi
tree=$(mktemp -d)
cleanup() {
  git -C "$src" worktree remove --force "$tree/src" >/dev/null 2>&1 || true
  rm -rf "$tree"
}
trap cleanup EXIT
git -C "$src" worktree add --detach -q "$tree/src" "$old"
cd "$tree/src"
# Relative to its own root, so unchanged sources hit the objects the current tree compiled.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build build/release --target package-contents -j "$(nproc)" >/dev/null
(cd build/release && cpack -G DEB >/dev/null)
mkdir -p "$out"
cp build/release/kestrelbox_*.deb "$out/"
echo "build-old-package: $(cd "$out" && ls kestrelbox_*.deb) from $(git log -1 --format='%h %s' | cut -c1-80)"
