#!/usr/bin/env bash
# Builds the .deb of the build with cpack, checks what it says of itself
# (an i386 package that names the package of every library the program and
# the plug-in link), unpacks it with dpkg -x and runs what it holds from a
# folder outside the tree: the sample firmware burned onto a 16 MiB card
# image file with the plug-in the package puts in /usr/lib/varnel.
#   deb_test.sh BUILD_DIR CPACK
set -euo pipefail
build=$1
cpack=$2

fail() { echo "deb_test: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
(cd "$build" && "$cpack" -G DEB -B "$tmp/pkg" >/dev/null) || fail "cpack made no package"
debs=("$tmp"/pkg/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}

[ "$(dpkg-deb -f "$deb" Package)" = varnel-burn ] || fail "the package is not named varnel-burn"
[ "$(dpkg-deb -f "$deb" Architecture)" = i386 ] || fail "the package is not for i386"
depends=$(dpkg-deb -f "$deb" Depends)
# The package names of Depends, one a line, without their versions.
depends_names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/[ (:].*//')
listing=$(dpkg-deb -c "$deb")
for file in usr/bin/varnel-burn usr/lib/varnel/Varnel.fex usr/share/man/man1/varnel-burn.1 \
            usr/share/bash-completion/completions/varnel-burn; do
  grep -q " \./$file\$" <<<"$listing" || fail "the package holds no /$file"
done

root=$tmp/root
dpkg -x "$deb" "$root"
program=$root/usr/bin/varnel-burn
plugin=$root/usr/lib/varnel/Varnel.fex

# Every library the program and the plug-in need comes from a package the
# Depends line names: the package that holds it on this machine (its i386
# one, as an i386 package's dependencies are).
for binary in "$program" "$plugin"; do
  for needed in $(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }'); do
    # ldd names the dynamic loader by its path alone ("/lib/ld-linux.so.2 (0x...)").
    path=$(ldd "$binary" | awk -v lib="$needed" '$1 == lib { print $3 } $1 ~ ("/" lib "$") { print $1 }')
    [ -n "$path" ] || fail "$needed of $(basename "$binary") is not found on this machine"
    owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path" 2>/dev/null) ||
      fail "no package holds $path"
    package=${owner%%:*}
    grep -qxF "$package" <<<"$depends_names" ||
      fail "$(basename "$binary") needs $needed of $package, which Depends does not name: $depends"
  done
  if objdump -h "$binary" | grep -q '\.debug_info'; then fail "$(basename "$binary") is not stripped"; fi
done

# Installing it would bring in nothing: the dependencies are the i386
# packages this machine has.
if command -v apt-get >/dev/null; then
  plan=$(apt-get -s install "$deb" 2>&1) || fail "apt cannot install the package: $plan"
  installs=$(grep -c '^Inst ' <<<"$plan" || true)
  [ "$installs" -eq 1 ] || fail "installing the package would need more packages: $plan"
fi

mkdir "$tmp/work"
cd "$tmp/work"
export XDG_DATA_HOME=$tmp/data
"$program" sample OUT.tar >/dev/null
truncate -s 16M card.img
out=$("$program" burn --image OUT.tar --card card.img --yes --mode 2 --progress machine 2>&1) ||
  fail "the packaged program's burn failed: $out"
grep -q "^burn ok, verified from the card: card.img" <<<"$out" || fail "no burn ok: $out"
"$program" inspect --card card.img --image OUT.tar >/dev/null || fail "inspect finds the card not as burned"
echo "deb_test: $(basename "$deb") unpacked and its program burned a card"
