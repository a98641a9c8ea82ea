#!/usr/bin/env bash
# What a Debian user's routes rely on, checked without building a package:
# the build's dependencies hold nothing of the tests' laboratory, the user's
# routes install only those, the tests' route installs both, the package
# versions of successive commits are ordered by dpkg as the commits are, and a
# shallow clone, which cannot count its commits, is given none.
#
#   tests/install/check_packaging.sh SOURCE_DIR
set -euo pipefail
cd "$1"
failed=0
fail() { echo "check_packaging: $*" >&2; failed=1; }

build=$(scripts/install-deps --build --list)
package=$(scripts/install-deps --package --list)
everything=$(scripts/install-deps --list)
in_list() { grep -qx -- "$2" <<<"$1"; }

# What a desktop must never get from building the program: a second sound
# server, notification server, panel, keyring or X server, a browser, a
# debugger or the reference tools.
for harmful in pulseaudio pipewire-pulse wireplumber chromium dunst xfce4-panel trayer xvfb gdb \
  ffmpeg gnome-keyring at-spi2-core libgtest-dev clang lintian; do
  in_list "$build" "$harmful" && fail "the build's list installs $harmful"
  in_list "$package" "$harmful" && fail "the package route installs $harmful"
done
in_list "$build" debhelper && fail "a build a user installs gets debhelper"
in_list "$package" debhelper || fail "the package route lacks debhelper"
for p in $build; do
  in_list "$everything" "$p" || fail "the tests' route lacks the build's $p"
done
for p in pulseaudio chromium dunst xvfb gdb libgtest-dev; do
  in_list "$everything" "$p" || fail "the tests' route lacks $p"
done

# The user's routes ask for the build's list alone.
grep -q '^scripts/install-deps --package$' scripts/package || fail "scripts/package installs more than the build's list"
sed -n '/^```sh/,/^```/p' README.md | grep 'scripts/install-deps' | grep -qv -- '--build' &&
  fail "the README's routes install more than the build's list"

# The program's package asks for no notification server, keyring or Wayland
# platform: a desktop has its own, or the choice is the user's.
depends=$(sed -n '/^Package: quorbel/,$p' debian/control | grep -v '^#' |
  awk '/^[A-Za-z-]+:/ { f = $1 } f ~ /^(Depends|Recommends):/ { print }')
for unwanted in notification-daemon dunst gnome-keyring keepassxc qt6-wayland; do
  grep -qw -- "$unwanted" <<<"$depends" && fail "Depends or Recommends names $unwanted"
done

# Versions: each commit's package is newer than its parent's, across a
# change of digits too, and newer than the changelog's release.
ordered() { dpkg --compare-versions "$1" lt "$2" || fail "dpkg does not order $1 before $2"; }
ordered 0.1.0+git99.fffffff-1 0.1.0+git100.0000000-1
ordered 0.1.0+git1234.abcdef0-1 0.2.0+git1.0000000-1
if [ "$(git rev-parse --is-shallow-repository)" = true ]; then
  # A shallow checkout (a CI's) has no commit count to order; it is refused
  # as the clone below is.
  scripts/package-version >/dev/null 2>&1 && fail "this shallow checkout was given a version"
else
  current=$(scripts/package-version)
  [[ $current =~ ^[0-9.]+\+git[0-9]+\.[0-9a-f]{7,}-1$ ]] || fail "the version $current is not VERSION+gitCOUNT.COMMIT-1"
  ordered "$(dpkg-parsechangelog -l debian/changelog -S Version)" "$current"
  if git rev-parse -q --verify HEAD^ >/dev/null; then
    ordered "$(scripts/package-version HEAD^)" "$current"
  fi
fi

# A shallow clone would count its few commits: a version below every whole
# clone's, which apt takes for a downgrade. It is refused, saying why, and
# the package script stops there, before it installs or builds anything.
# A small history of two commits holding these scripts stands in for the
# project's, which a clone would copy whole.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
history=$scratch/whole
mkdir -p "$history/scripts"
cp CMakeLists.txt "$history/"
cp scripts/package-version scripts/package "$history/scripts/"
commit() { git -C "$history" -c user.name=check -c user.email=check@localhost commit -q --allow-empty -m "$1"; }
if git -C "$history" init -q && git -C "$history" add -A && commit first && commit second &&
  git clone -q --depth 1 "file://$history" "$scratch/shallow" 2>"$scratch/clone.log"; then
  whole=$("$history/scripts/package-version") || fail "the whole history was given no version"
  [[ $whole == *+git2.* ]] || fail "the whole history of two commits was given $whole"
  if said=$("$scratch/shallow/scripts/package-version" 2>&1); then
    fail "a shallow clone was given the version $said"
  else
    grep -q 'clone is shallow' <<<"$said" || fail "the refusal of a shallow clone does not say why: $said"
  fi
  if said=$("$scratch/shallow/scripts/package" 2>&1); then
    fail "the package script built in a shallow clone"
  else
    grep -q 'clone is shallow' <<<"$said" || fail "the package script stopped in a shallow clone without saying why: $said"
  fi
  [ -e "$scratch/shallow/build" ] && fail "the package script began a build in a shallow clone"
else
  fail "no shallow clone could be made: $(cat "$scratch/clone.log" 2>/dev/null)"
fi

[ "$failed" = 0 ] && echo "check_packaging: the dependency lists and the versions hold"
exit "$failed"
