#!/usr/bin/env bash
# Checks the self-contained wheel the way a user gets it: builds it
# (scripts/build_wheel.sh), installs it into a brand-new venv outside the
# source tree, proves that the module resolves FFmpeg, LAME and libopus only
# inside the wheel, and runs the Python tests against the installed module:
# once as is, once with the system's FFmpeg libraries (and programs) hidden.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

wheel=$(bash scripts/build_wheel.sh | tee >(cat >&2) | tail -n1)  # no reopening of stderr: a log file would be truncated
tmp=$(mktemp -d /tmp/kestrune-wheel-check.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
base_py=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')
"$base_py" -m venv "$tmp/venv"
py=$tmp/venv/bin/python
"$py" -m pip install -q "$wheel[test]"

cd "$tmp"
module=$("$py" -c 'import pykestrune._native as m; print(m.__file__)')
case $module in
  "$tmp/venv/"*) ;;
  *) echo "check_wheel: imported $module, not the installed wheel" >&2; exit 1 ;;
esac
libs=$(dirname "$(dirname "$module")")/pykestrune.libs  # beside the package
echo "ldd $module:"
ldd "$module" | tee "$tmp/ldd.txt"
# ldd prints the path the loader took (the module's RUNPATH, "pykestrune/../pykestrune.libs"): compare it resolved.
bad=$(grep -E 'libav|libsw|libmp3lame|libopus|libFLAC|not found' "$tmp/ldd.txt" | while read -r name _ path _; do
  case $(realpath -m "$path") in "$libs"/*) ;; *) echo "$name => $path" ;; esac
done)
[ -z "$bad" ] || { echo "check_wheel: resolved outside the wheel:" >&2; echo "$bad" >&2; exit 1; }
# What the process really maps once the module is loaded.
"$py" - "$libs" <<'PY'
import re, sys
import pykestrune  # noqa: F401
maps = {l.split()[-1] for l in open("/proc/self/maps") if "/" in l}
foreign = [m for m in maps if re.search(r"lib(av|sw|mp3lame|opus|FLAC)", m) and not m.startswith(sys.argv[1])]
sys.exit(f"check_wheel: loaded from outside the wheel: {foreign}" if foreign else 0)
PY

run_tests() { "$@" "$py" -m pytest -q -p no:cacheprovider -c "$repo/pyproject.toml" --rootdir "$repo" "$repo/tests/python"; }
run_tests env

# Hidden: the distribution's FFmpeg libraries read as empty files (a
# private mount namespace), and its ffmpeg/ffprobe are gone, so the tests
# that need them skip. Needs root; skipped (and said) otherwise.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  hidden=$(find /usr/lib /usr/local/lib -type f -regextype egrep \
             -regex '.*/lib(avcodec|avformat|avutil|avfilter|avdevice|swresample|swscale|postproc)\.so.*' 2>/dev/null || true)
  hidden="$hidden $(command -v ffmpeg ffprobe || true)"
  echo "check_wheel: tests again with hidden:" $hidden
  run_tests unshare -m bash -c 'for f in $0; do mount --bind /dev/null "$f"; done; exec "$@"' "$hidden"
else
  echo "check_wheel: not root, the run with the system's FFmpeg hidden is skipped" >&2
fi
echo "check_wheel: ok"
