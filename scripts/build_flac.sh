#!/usr/bin/env bash
# Builds the static libFLAC (BSD-licensed, decoder and encoder library only:
# no Ogg, no programs) that the wheel's FLAC reader decodes with, from
# Debian's source package, into the prefix scripts/build_ffmpeg.sh fills;
# CMake finds it there by pkg-config and links it into the module. Its
# licence text and configure line travel with the bundled libraries'. Kept like
# the FFmpeg build: a second run returns at once, and a rebuilt FFmpeg
# prefix (which starts empty) brings it back.
#
# Usage: scripts/build_flac.sh [prefix-parent-dir]   (default: build/ffmpeg)
set -euo pipefail
cd "$(dirname "$0")/.."

FLAC_PKG=${FLAC_PKG:-flac=1.4.2+ds-2}  # the distribution's own libFLAC, as the system build links
JOBS=${JOBS:-2}

source scripts/bundled_prefix.sh
bundled_prefix flac "${1:-}"
[ -d "$prefix" ] || { echo "build_flac: run scripts/build_ffmpeg.sh first" >&2; exit 1; }

version=${FLAC_PKG#*=}; version=${version%-*}
orig=$(ls "$top/downloads/flac_$version.orig.tar."* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
if [ -z "$orig" ]; then
  mkdir -p "$top/downloads"
  (cd "$top/downloads" && apt-get source --download-only -qq "$FLAC_PKG" >&2) || {
    echo "build_flac: could not fetch the source package $FLAC_PKG; scripts/setup.sh adds the" \
         "deb-src entries it needs (run it as root)" >&2
    exit 1
  }
  orig=$(ls "$top/downloads/flac_$version.orig.tar."* | grep -v '\.asc$' | head -n1)
fi
src=$top/src/flac
rm -rf "$src" && mkdir -p "$src"
tar -xf "$orig" -C "$src" --strip-components=1

configure_line=(./configure --prefix="$prefix" --disable-shared --enable-static --with-pic --disable-ogg
                --disable-programs --disable-examples --disable-cpplibs --disable-doxygen-docs --disable-xmms-plugin)
(cd "$src" && "${configure_line[@]}" && make -s -j"$JOBS" -C src/libFLAC \
   && make -s -C src/libFLAC install && make -s -C include install) >"$top/flac.log" 2>&1 \
  || { tail -n 30 "$top/flac.log" >&2; exit 1; }

share=$prefix/share/kestrune-bundled
mkdir -p "$share"
cp "$src/COPYING.Xiph" "$share/libFLAC-COPYING.Xiph"
{
  echo "libFLAC: $FLAC_PKG (Debian source package; upstream tarball)"
  echo "libFLAC: ${configure_line[*]} (src/libFLAC and its headers only)"
} | sed "s|$prefix|<prefix>|g" >"$share/libFLAC-BUILD-CONFIGURATION.txt"
touch "$stamp"
echo "build_flac: built into $prefix"
