#!/usr/bin/env bash
# The connector's footprint beside an earlier build of it, measured in one run: resource_bench drives
# each connector in turn under the same 32-zone stress load, anchor and current alternating, and one
# table shows every run of both. Reports figures; never fails on them.
#
#   bench/connector_footprint.sh [ANCHOR (a git revision; default: where this branch left main)]
#                                [SECONDS per run (default 60)] [PAIRS of runs (default 3)]
#
# The anchor is built from its own sources in build/anchor/<revision> (bench preset, connector only).
# KB_ANCHOR=path/to/kestrelbox-roon compares with that binary instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
rev=${1:-$(git merge-base HEAD main 2>/dev/null || git rev-parse HEAD)}
seconds=${2:-60}
pairs=${3:-3}
jobs=$(nproc)

# Let clones in other folders share compiled objects.
export CCACHE_NOHASHDIR=1
CCACHE_BASEDIR=$root cmake --preset bench >/dev/null
CCACHE_BASEDIR=$root cmake --build build/bench --target resource_bench kestrelbox-roon -j "$jobs" >/dev/null
current=$root/build/bench/connector/cmd/kestrelbox-roon/kestrelbox-roon

if [ -n "${KB_ANCHOR:-}" ]; then
  anchor=$(realpath "$KB_ANCHOR")
  label=$KB_ANCHOR
else
  sha=$(git rev-parse --short=10 "$rev^{commit}")
  label=$sha
  src=$root/build/anchor/$sha
  anchor=$src/build/bench/connector/cmd/kestrelbox-roon/kestrelbox-roon
  if [ ! -x "$anchor" ]; then
    echo "footprint: building the anchor $sha in $src" >&2
    rm -rf "$src"
    mkdir -p "$src"
    git archive "$sha" | tar -x -C "$src"
    (cd "$src" && CCACHE_BASEDIR=$src cmake --preset bench -DKB_COMPANION=OFF >/dev/null &&
      CCACHE_BASEDIR=$src cmake --build build/bench --target kestrelbox-roon -j "$jobs" >/dev/null)
  fi
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((i = 1; i <= pairs; i++)); do
  for which in anchor current; do
    bin=$anchor
    [ "$which" = current ] && bin=$current
    echo "footprint: run $i of $pairs, $which ($seconds s)" >&2
    KB_CONNECTOR=$bin build/bench/bench/resource_bench "$seconds" 0 >"$out/$which.$i" 2>"$out/$which.$i.err" || {
      cat "$out/$which.$i.err" >&2
      exit 1
    }
  done
done

# One "figures key=value ..." line per run; the table lists each run and the ratio of the medians.
python3 - "$out" "$pairs" "$label" "$anchor" "$current" <<'EOF'
import statistics, subprocess, sys
out, pairs, label, anchor, current = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]

def figures(path):
    for line in open(path):
        if line.startswith("figures "):
            return {k: float(v) for k, v in (f.split("=") for f in line.split()[1:])}
    raise SystemExit(f"no figures in {path}")

def text_size(binary):
    return int(subprocess.run(["size", binary], capture_output=True, text=True).stdout.split("\n")[1].split()[0])

runs = {w: [figures(f"{out}/{w}.{i}") for i in range(1, pairs + 1)] for w in ("anchor", "current")}
rows = [("RSS", "rss_kb", "MiB", 1 / 1024), ("PSS", "pss_kb", "MiB", 1 / 1024),
        ("private dirty", "private_dirty_kb", "MiB", 1 / 1024), ("anonymous", "anon_kb", "MiB", 1 / 1024),
        ("CPU", "cpu_pct", "%", 1), ("… user", "user_pct", "%", 1), ("… kernel", "kernel_pct", "%", 1)]
print(f"anchor {label}: {anchor}\ncurrent: {current}\n")
print(f"| figure (end of each {pairs}-run set) | anchor | current | current / anchor (medians) |")
print("|---|---|---|---|")
for name, key, unit, scale in rows:
    a = [r[key] * scale for r in runs["anchor"]]
    c = [r[key] * scale for r in runs["current"]]
    fmt = lambda v: " / ".join(f"{x:.2f}" for x in v)
    ma, mc = statistics.median(a), statistics.median(c)
    ratio = f"{mc / ma:.2f}" if ma else "-"
    print(f"| {name} ({unit}) | {fmt(a)} | {fmt(c)} | {ratio} |")
ta, tc = text_size(anchor), text_size(current)
print(f"| text (MB) | {ta / 1e6:.2f} | {tc / 1e6:.2f} | {tc / ta:.2f} |")

def mappings(path):
    rows, on = {}, False
    for line in open(path):
        if line.startswith("| mapping |"):
            on = True
            continue
        if on and line.startswith("| ") and not line.startswith("|---"):
            name, rss, dirty = [x.strip() for x in line.strip().strip("|").split("|")]
            rows[name.rsplit("/", 1)[-1]] = (int(rss), int(dirty))
        elif on and not line.startswith("|"):
            on = False
    return rows

a, c = mappings(f"{out}/anchor.{pairs}"), mappings(f"{out}/current.{pairs}")
a[anchor.rsplit("/", 1)[-1] + " (program)"] = a.pop(anchor.rsplit("/", 1)[-1], (0, 0))
c[current.rsplit("/", 1)[-1] + " (program)"] = c.pop(current.rsplit("/", 1)[-1], (0, 0))
print(f"\nLast run of each, per mapped object (kB): RSS / private dirty\n")
print("| mapping | anchor | current |\n|---|---|---|")
for name in sorted(set(a) | set(c), key=lambda n: -max(a.get(n, (0, 0))[1], c.get(n, (0, 0))[1])):
    fa, fc = a.get(name, (0, 0)), c.get(name, (0, 0))
    print(f"| {name} | {fa[0]} / {fa[1]} | {fc[0]} / {fc[1]} |")
EOF
