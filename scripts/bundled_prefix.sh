# Sourced by the scripts that build the wheel's bundled libraries into one
# prefix (build_ffmpeg.sh, build_flac.sh).
#
# bundled_prefix NAME [PARENT]: sets `top` (PARENT, default build/ffmpeg),
# `prefix` ($top/prefix) and `stamp`, a file named after NAME and the hash
# of the calling script and of this file. When the stamp is there, the build
# it marks is already in the prefix and the calling script exits at once.
bundled_prefix() {
  top=$(realpath -m "${2:-build/ffmpeg}")
  prefix=$top/prefix
  stamp=$prefix/.$1-$(cat "$0" "${BASH_SOURCE[0]}" | sha256sum | cut -c1-16)
  if [ -f "$stamp" ]; then
    echo "$(basename "$0" .sh): up to date in $prefix"
    exit 0
  fi
}
