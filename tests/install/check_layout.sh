#!/usr/bin/env bash
# `cmake --install` of a build into a temporary prefix, and again staged
# under DESTDIR: exactly the files a desktop expects, where it expects them,
# and the desktop entry and AppStream metainfo pass the desktop's own
# validators; the entry and the metainfo speak every language of the
# localisation tables, and the program, the info file and the metainfo agree
# on the version.
#
#   tests/install/check_layout.sh BUILD_DIR VERSION FULL_VERSION LOC_DIR
set -euo pipefail
build=$1
version=$2
full_version=$3
loc_dir=$4
id=com.quorbel.desktop
tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorbel-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "check_layout: $*" >&2; failed=1; }

expected="bin/quorbel
share/applications/$id.desktop
share/icons/hicolor/scalable/apps/$id.svg
share/man/man1/quorbel.1
share/metainfo/$id.metainfo.xml
share/quorbel/quorbel.info.json
share/quorbel/resources/AppleLogo.png"

listing() { (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort); }

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log"
prefix=$tmp/prefix
if [ "$(listing "$prefix")" != "$expected" ]; then
  fail "the prefix holds other files than expected:"
  diff <(echo "$expected") <(listing "$prefix") >&2 || true
fi
[ -x "$prefix/bin/quorbel" ] || fail "bin/quorbel is not executable"
while read -r file; do
  [ "$file" = bin/quorbel ] && continue
  mode=$(stat -c %a "$prefix/$file")
  [ "$mode" = 644 ] || fail "$file has mode $mode, not 644"
done <<<"$expected"

# The desktop's validators, as a distribution's checks run them.
desktop-file-validate "$prefix/share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net --pedantic "$prefix/share/metainfo/$id.metainfo.xml" ||
  fail "appstreamcli validate"
appstreamcli validate-tree --no-net "$prefix" || fail "appstreamcli validate-tree"

# The entry starts the program by name with the address of a quorbel: link,
# names the installed icon, and stays in the menu.
entry=$prefix/share/applications/$id.desktop
for line in "Exec=quorbel %u" "MimeType=x-scheme-handler/quorbel;" "Icon=$id" "Type=Application"; do
  grep -qxF "$line" "$entry" || fail "the entry lacks \"$line\""
done
grep -q '^NoDisplay=true' "$entry" && fail "the entry hides the application from the menu"
for key in Name Comment Categories; do
  grep -q "^$key=." "$entry" || fail "the entry has no $key"
done
# The manual page, as man reads it, with no complaint.
man_warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/quorbel.1" 2>&1 >/dev/null) ||
  fail "man cannot read quorbel.1"
[ -z "$man_warnings" ] || fail "man warns on quorbel.1: $man_warnings"

said=$("$prefix/bin/quorbel" --version 2>&1) || fail "quorbel --version failed: $said"
[ "$said" = "quorbel $full_version" ] || fail "quorbel --version says \"$said\", not \"quorbel $full_version\""

languages=$(cd "$loc_dir" && ls -- *.tsv | sed 's/\.tsv$//' | grep -vx en)
python3 - "$prefix" "$id" "$version" "$full_version" $languages <<'PY' || failed=1
import json, re, sys, xml.etree.ElementTree as ET
prefix, id_, version, full_version = sys.argv[1:5]
languages = sys.argv[5:]
info = json.load(open(f"{prefix}/share/quorbel/quorbel.info.json", encoding="utf-8"))
ok = True
for key, want in (("CFBundleIdentifier", id_), ("CFBundleShortVersionString", version)):
    if info.get(key) != want:
        print(f"check_layout: the info file's {key} is {info.get(key)!r}, not {want!r}", file=sys.stderr); ok = False
if info.get("QuorbelVersion") != full_version:
    print(f"check_layout: the info file's version is {info.get('QuorbelVersion')!r}, not {full_version!r}", file=sys.stderr); ok = False
count = re.search(r"\+git([0-9]+)\.", full_version)
if str(info.get("CFBundleVersion")) != (count.group(1) if count else "0"):
    print("check_layout: the info file's build is not the version's commit count", file=sys.stderr); ok = False
if not str(info.get("CFBundleVersion", "")).strip():
    print("check_layout: the info file has no build", file=sys.stderr); ok = False
entry = {}
for line in open(f"{prefix}/share/applications/{id_}.desktop", encoding="utf-8"):
    if "=" in line and not line.startswith("#"):
        key, value = line.rstrip("\n").split("=", 1)
        entry.setdefault(key, value)
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"
meta = ET.parse(f"{prefix}/share/metainfo/{id_}.metainfo.xml").getroot()
summaries = {e.get(XML_LANG) for e in meta.findall("summary")}
paragraphs = [e.get(XML_LANG) for e in meta.find("description").findall("p")]
for lang in languages:
    missing = [k for k in ("GenericName", "Comment") if not entry.get(f"{k}[{lang}]")]
    if missing:
        print(f"check_layout: the entry has no {', '.join(missing)} in {lang}", file=sys.stderr); ok = False
    if lang not in summaries or paragraphs.count(lang) != paragraphs.count(None):
        print(f"check_layout: the metainfo's summary or description is not in {lang}", file=sys.stderr); ok = False
if meta.findtext("id") != id_ or meta.findtext("launchable") != id_ + ".desktop":
    print("check_layout: the metainfo names another id or entry", file=sys.stderr); ok = False
if [r.get("version") for r in meta.iter("release")][:1] != [version]:
    print("check_layout: the metainfo's newest release is not " + version, file=sys.stderr); ok = False
sys.exit(0 if ok else 1)
PY

# Staged for a package: everything under DESTDIR/<prefix>, nothing beside it.
DESTDIR=$tmp/stage cmake --install "$build" --prefix /usr >"$tmp/stage.log"
if [ "$(listing "$tmp/stage")" != "$(sed 's|^|usr/|' <<<"$expected")" ]; then
  fail "DESTDIR=... --prefix /usr put other files than expected:"
  diff <(sed 's|^|usr/|' <<<"$expected") <(listing "$tmp/stage") >&2 || true
fi

[ "$failed" = 0 ] && echo "check_layout: the installed layout is complete and valid"
exit "$failed"
