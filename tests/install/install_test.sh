#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed program
# from a folder outside the tree, as a user would: the sample firmware, a
# burn of it onto a 16 MiB card image file without --plugin (the program
# finds its plug-in in lib/varnel of the prefix) and the card checked back.
# The manual page and the bash completion must be where man and bash look,
# and as the command table makes them now.
#   install_test.sh BUILD_DIR VARNEL_MANUAL
set -euo pipefail
build=$1
manual=$2

fail() { echo "install_test: $*" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

for file in bin/varnel-burn lib/varnel/Varnel.fex share/man/man1/varnel-burn.1 \
            share/bash-completion/completions/varnel-burn; do
  [ -f "$prefix/$file" ] || fail "nothing installed as $file"
done
[ -x "$prefix/bin/varnel-burn" ] || fail "bin/varnel-burn is not executable"
[ ! -e "$prefix/bin/Varnel.fex" ] || fail "the plug-in is installed beside the program, not in lib/varnel"

# The installed page and completion are the ones the table makes.
"$manual" man "$tmp/expected.1"
"$manual" bash "$tmp/expected.bash"
cmp -s "$tmp/expected.1" "$prefix/share/man/man1/varnel-burn.1" ||
  fail "the installed varnel-burn.1 is not the one the command table makes"
cmp -s "$tmp/expected.bash" "$prefix/share/bash-completion/completions/varnel-burn" ||
  fail "the installed completion is not the one the command table makes"
if command -v groff >/dev/null; then
  warnings=$(groff -man -ww -z "$prefix/share/man/man1/varnel-burn.1" 2>&1)
  [ -z "$warnings" ] || fail "groff warns of varnel-burn.1: $warnings"
fi
bash -c "source '$prefix/share/bash-completion/completions/varnel-burn' && complete -p varnel-burn" \
  >/dev/null || fail "the completion does not register for varnel-burn"

# The burn, from a folder of its own, with the program found on PATH.
mkdir "$tmp/work"
cd "$tmp/work"
export XDG_DATA_HOME=$tmp/data
export PATH=$prefix/bin:$PATH
[ "$(command -v varnel-burn)" = "$prefix/bin/varnel-burn" ] || fail "PATH does not find the installed program"
varnel-burn sample OUT.tar >/dev/null
truncate -s 16M card.img
out=$(varnel-burn burn --image OUT.tar --card card.img --yes --mode 2 --progress machine 2>&1) ||
  fail "the installed program's burn failed: $out"
grep -q "^burn ok, verified from the card: card.img" <<<"$out" || fail "no burn ok: $out"
varnel-burn inspect --card card.img --image OUT.tar >/dev/null || fail "inspect finds the card not as burned"
[ -f "$XDG_DATA_HOME/varnel/history.sqlite3" ] || fail "the burn is not in the user's history"

# Without the plug-in in lib/varnel there is none to find: the burn fails
# as a plug-in failure (exit 5) and names the place beside the program.
rm "$prefix/lib/varnel/Varnel.fex"
truncate -s 16M card2.img
status=0
out=$(varnel-burn burn --image OUT.tar --card card2.img --yes --mode 2 2>&1) || status=$?
[ "$status" -eq 5 ] || fail "a burn without a plug-in ended with $status: $out"
grep -qF "$prefix/bin/Varnel.fex" <<<"$out" || fail "the failure names no plug-in path: $out"
echo "install_test: installed into a prefix, burned and checked a card without --plugin"
