#!/usr/bin/env bash
# Builds the audio-only, LGPL FFmpeg the wheel bundles, with LAME and libopus,
# from Debian's source packages, into build/ffmpeg/prefix. Nothing else from
# the system is linked but glibc. A finished build is kept (its stamp holds
# the hash of this script; scripts/bundled_prefix.sh), so a second run
# returns at once.
#
# Usage: scripts/build_ffmpeg.sh [prefix-parent-dir]   (default: build/ffmpeg)
set -euo pipefail
cd "$(dirname "$0")/.."

# Pinned source packages (apt-get source name=version); override to move on.
FFMPEG_PKG=${FFMPEG_PKG:-ffmpeg=7:7.1.5-0+deb13u1}
LAME_PKG=${LAME_PKG:-lame=3.100-6}
OPUS_PKG=${OPUS_PKG:-opus=1.5.2-2}
JOBS=${JOBS:-2}

source scripts/bundled_prefix.sh
bundled_prefix built "${1:-}"
rm -rf "$prefix" "$top/src"
mkdir -p "$top/downloads" "$top/src" "$prefix"
start=$(date +%s)

# Downloads the upstream tarball of one source package (kept between runs)
# and unpacks it into src/<name>; prints that directory.
unpack() {
  local pkg=$1 name=${1%%=*} version orig
  version=${pkg#*=}; version=${version#*:}; version=${version%-*}  # upstream part
  orig=$(ls "$top/downloads/${name}_$version.orig.tar."* 2>/dev/null | grep -v '\.asc$' | head -n1 || true)
  if [ -z "$orig" ]; then
    (cd "$top/downloads" && apt-get source --download-only -qq "$pkg" >&2) || {
      echo "build_ffmpeg: could not fetch the source package $pkg; scripts/setup.sh adds the" \
           "deb-src entries it needs (run it as root)" >&2
      exit 1
    }
    orig=$(ls "$top/downloads/${name}_$version.orig.tar."* | grep -v '\.asc$' | head -n1)
  fi
  mkdir -p "$top/src/$name"
  tar -xf "$orig" -C "$top/src/$name" --strip-components=1
  echo "$top/src/$name"
}

# LAME: shared (LGPL, replaceable inside the wheel), encoder only. Its
# configure sets no optimisation of its own.
src=$(unpack "$LAME_PKG")
(cd "$src" && CFLAGS="-O2" ./configure -q --prefix="$prefix" --enable-shared --disable-static \
   --disable-frontend --disable-decoder --disable-analyzer-hooks --disable-gtktest \
   && make -s -j"$JOBS" && make -s install) >"$top/lame.log" 2>&1 \
  || { tail -n 30 "$top/lame.log" >&2; exit 1; }

# libopus: BSD-licensed, linked statically into libavcodec.
src=$(unpack "$OPUS_PKG")
(cd "$src" && ./configure -q --prefix="$prefix" --disable-shared --enable-static --with-pic \
   --disable-doc --disable-extra-programs \
   && make -s -j"$JOBS" && make -s install) >"$top/opus.log" 2>&1 \
  || { tail -n 30 "$top/opus.log" >&2; exit 1; }

# FFmpeg: only what the readers, writers, codecs and resampler use. MP3 has
# both decoders: the fixed-point one ("mp3") behind the packet decoder, whose
# samples are 16-bit, and the floating-point one ("mp3float") behind the file
# reader, whose seeks then give exactly the samples of a full read.
src=$(unpack "$FFMPEG_PKG")
configure_line=(
  ./configure --prefix="$prefix" --enable-shared --disable-static --enable-pic
  --disable-programs --disable-doc --disable-debug --disable-autodetect
  --disable-everything --disable-network
  --disable-avdevice --disable-avfilter --disable-swscale
  --enable-libmp3lame --enable-libopus
  --enable-decoder=aac,mp3,mp3float,flac,opus,libopus
  --enable-encoder=aac,libmp3lame,flac,libopus
  --enable-demuxer=ogg,flac
  --enable-muxer=ogg,flac
  --enable-parser=mpegaudio,flac,opus
  --pkg-config-flags=--static
  --extra-cflags="-I$prefix/include" --extra-ldflags="-L$prefix/lib"
)
(cd "$src" && PKG_CONFIG_PATH="$prefix/lib/pkgconfig" "${configure_line[@]}" \
   && make -j"$JOBS" && make install) >"$top/ffmpeg.log" 2>&1 \
  || { tail -n 30 "$top/ffmpeg.log" >&2; exit 1; }

# What ships with the libraries: licence texts and how FFmpeg was configured.
share=$prefix/share/kestrune-bundled
mkdir -p "$share"
cp "$top/src/ffmpeg/COPYING.LGPLv2.1" "$share/FFmpeg-COPYING.LGPLv2.1"
cp "$top/src/ffmpeg/LICENSE.md" "$share/FFmpeg-LICENSE.md"
cp "$top/src/lame/COPYING" "$share/LAME-COPYING"
cp "$top/src/opus/COPYING" "$share/libopus-COPYING"
{
  echo "FFmpeg: $FFMPEG_PKG (Debian source package; upstream tarball)"
  echo "LAME: $LAME_PKG"
  echo "libopus: $OPUS_PKG"
  echo
  echo "LAME: CFLAGS=-O2 ./configure --enable-shared --disable-static --disable-frontend --disable-decoder"
  echo "libopus: ./configure --disable-shared --enable-static --with-pic --disable-doc --disable-extra-programs"
  echo "FFmpeg: ${configure_line[*]}"
} | sed "s|$prefix|<prefix>|g" >"$share/BUILD-CONFIGURATION.txt"
strip --strip-unneeded "$prefix"/lib/*.so.*.*

touch "$stamp"
echo "build_ffmpeg: built in $(( $(date +%s) - start )) s into $prefix"
