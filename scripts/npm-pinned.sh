# Sourced by the scripts/fetch-* scripts: the part they share of putting C
# sources from a pinned npm package into build/third_party/PACKAGE-VERSION/,
# outside git. A pin file names the package, its version and the SHA-256 of
# its archive; the archive is fetched with `npm pack`, checked against that
# SHA-256, and only then does the calling script take its files out of it.
#
#   pinned_load NAME    reads scripts/NAME.pin; sets package, version, sha256,
#                       dir (the finished folder) and tarball; pin KEY reads
#                       any other line
#   pinned_ready FILE.. true when dir holds the files, taken from the pinned
#                       archive (its SHA-256 noted in dir/archive.sha256)
#   pinned_fetch        puts the checked archive at $tarball, or exits 1
#   pinned_begin        an empty dir.part to extract into
#   pinned_finish TEXT  notes the archive's SHA-256 and moves dir.part to dir
#   pinned_fail TEXT    removes dir.part and exits 1

pinned_load() {
  pinned_name=$1
  pinned_file=scripts/$1.pin
  package=$(pin package)
  version=$(pin version)
  sha256=$(pin sha256)
  if [ -z "$package" ] || [ -z "$version" ] || [ -z "$sha256" ]; then
    echo "fetch-$pinned_name: $pinned_file lacks package, version or sha256" >&2
    exit 1
  fi
  cache=build/third_party
  dir=$cache/$package-$version
  tarball=$cache/$package-$version.tgz
}

pin() { sed -n "s/^$1=//p" "$pinned_file"; }

pinned_ready() {
  [ "$(cat "$dir/archive.sha256" 2>/dev/null)" = "$sha256" ] || return 1
  local f
  for f in "$@"; do [ -e "$dir/$f" ] || return 1; done
}

pinned_matches() { [ -f "$tarball" ] && [ "$(sha256sum "$tarball" | cut -d' ' -f1)" = "$sha256" ]; }

pinned_fetch() {
  mkdir -p "$cache"
  if ! pinned_matches; then
    rm -f "$tarball"
    if ! command -v npm >/dev/null; then
      echo "fetch-$pinned_name: npm is needed to fetch $package@$version" >&2
      exit 1
    fi
    echo "fetch-$pinned_name: fetching $package@$version"
    local work
    work=$(mktemp -d "$cache/pack.XXXXXX")
    # npm names a scoped package's archive without its @ and with - for /.
    local packed
    packed=$(echo "$package" | sed 's/^@//; s|/|-|')-$version.tgz
    if ! (cd "$work" && npm pack --silent --ignore-scripts "$package@$version" >/dev/null); then
      rm -rf "$work"
      echo "fetch-$pinned_name: npm pack $package@$version failed" >&2
      exit 1
    fi
    mv "$work/$packed" "$tarball"
    rm -rf "$work"
  fi
  if ! pinned_matches; then
    echo "fetch-$pinned_name: $tarball is not the pinned archive (SHA-256 $sha256); removed" >&2
    rm -rf "$tarball" "$dir"
    exit 1
  fi
}

pinned_begin() {
  rm -rf "$dir.part"
  mkdir -p "$dir.part"
}

pinned_fail() {
  echo "fetch-$pinned_name: $1" >&2
  rm -rf "$dir.part"
  exit 1
}

pinned_finish() {
  echo "$sha256" > "$dir.part/archive.sha256"
  rm -rf "$dir"
  mv "$dir.part" "$dir"
  echo "fetch-$pinned_name: $1 in $dir"
}
