#!/usr/bin/env bash
# The documentation's promises, checked: every relative link of README.md
# and docs/*.md reaches a file (and a heading, where it names one), and every
# shell block marked runnable (an HTML comment `<!-- runnable -->` on the line
# before its fence) runs as written, in order, in a scratch clone of the
# committed tree with a scratch HOME, so `~/.local` is the clone's own.
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "docs: FAILED, $*" >&2; exit 1; }

python3 - README.md docs/*.md <<'PY' || fail "broken links"
import pathlib, re, sys
def anchors(path):
    text = re.sub(r"```.*?```", "", path.read_text(), flags=re.S)
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"^#+ (.*)$", text, re.M)}
bad = 0
for name in sys.argv[1:]:
    page = pathlib.Path(name)
    text = re.sub(r"```.*?```", "", page.read_text(), flags=re.S)
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        dest = (page.parent / file) if file else page
        if not dest.exists():
            print(f"{name}: link to {target}: no such file"); bad += 1
        elif anchor and dest.suffix == ".md" and anchor not in anchors(dest):
            print(f"{name}: link to {target}: no such heading"); bad += 1
sys.exit(1 if bad else 0)
PY
echo "== docs: every link reaches its file and heading"

scratch=$(realpath -m build/doc-check)
rm -rf "$scratch" && mkdir -p "$scratch/home" "$scratch/blocks"
python3 - "$scratch/blocks" README.md docs/*.md <<'PY'
import pathlib, re, sys
out = pathlib.Path(sys.argv[1])
n = 0
for name in sys.argv[2:]:
    for block in re.findall(r"^<!-- runnable -->\n```sh\n(.*?)^```", pathlib.Path(name).read_text(), re.S | re.M):
        n += 1
        (out / f"{n:02d}.sh").write_text(f"# {name}\n{block}")
PY
blocks=("$scratch"/blocks/*.sh)
[ -e "${blocks[0]}" ] || fail "no block is marked runnable"
git clone -q "$PWD" "$scratch/clone"
for block in "${blocks[@]}"; do
  echo "== docs: $(head -n 1 "$block" | cut -c3-), block $(basename "$block" .sh), in a scratch clone"
  sed 1d "$block" | sed 's/^/   $ /'
  status=0
  (cd "$scratch/clone" && HOME="$scratch/home" bash -euo pipefail "$block" >"$block.log" 2>&1) || status=$?
  [ "$status" -eq 0 ] || { tail -n 40 "$block.log"; fail "the block above ended with $status"; }
done
rm -rf "$scratch"
echo "docs: OK, ${#blocks[@]} runnable blocks ran as written"
