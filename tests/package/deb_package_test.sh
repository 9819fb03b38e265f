#!/usr/bin/env bash
# Builds the Debian package with cpack from a configured build tree, checks what it holds,
# installs it into a private root, checks that the program is stripped and starts it.
#   deb_package_test.sh BUILD_DIR CPACK
# Exit 77 (a skip for CTest) when the Debian package tools are not on this machine. Nothing
# outside a temporary directory is changed: the install goes to a root of its own, so neither
# the machine's package database nor a parallel test run sees it.
set -euo pipefail

build_dir="$1"
cpack="$2"
expected_version="0.4.10"
package="Ordelt-Tool-linux-amd64.deb"

for tool in dpkg dpkg-deb dpkg-shlibdeps readelf; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if ! "$cpack" --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack failed"
fi
deb="$work/out/$package"
[ -f "$deb" ] || fail "no $package in: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "ordelt-tool" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$expected_version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "amd64" ] || fail "Architecture: $(field Architecture)"
[[ "$(field Depends)" == *libcurl* ]] || fail "Depends lacks libcurl: $(field Depends)"

# Exactly the program, its menu entry and the icon in six sizes; no other file.
expected_files="./usr/bin/ordelt-tool
./usr/share/applications/ordelt-tool.desktop"
for size in 16 32 48 64 128 256; do
  expected_files+="
./usr/share/icons/hicolor/${size}x${size}/apps/ordelt-tool.png"
done
listing="$(dpkg-deb -c "$deb")"
files="$(awk '$1 !~ /^d/ { print $NF }' <<<"$listing" | sort)"
[ "$files" = "$(sort <<<"$expected_files")" ] || fail "package files differ:
$files"
grep -Eq '^-rwxr-xr-x .* \./usr/bin/ordelt-tool$' <<<"$listing" ||
  fail "the program is not installed executable"

root="$work/root"
if [ "$(id -u)" -eq 0 ]; then
  # A real dpkg install, into a root with a package database of its own. That root has none
  # of the runtime libraries registered, so their dependencies are not checked here; the
  # program below runs with the machine's libraries.
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : >"$root/var/lib/dpkg/status"
  dpkg --root="$root" --log=/dev/null --force-depends --force-script-chrootless \
    -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }
  [ "$(dpkg-query --root="$root" -W -f='${Status}' ordelt-tool)" = "install ok installed" ] ||
    fail "dpkg does not list the package as installed"
else
  dpkg-deb -x "$deb" "$root"
fi

# Installed stripped: neither debug sections nor a symbol table, whatever the tree's build type.
sections="$(readelf -S -W "$root/usr/bin/ordelt-tool")" || fail "readelf cannot read the program"
debug_sections="$(grep -Eo ' \.(debug_[a-z_.]+|zdebug_[a-z_.]+|symtab) ' <<<"$sections" || true)"
[ -z "$debug_sections" ] || fail "the installed program is not stripped:" $debug_sections

version="$("$root/usr/bin/ordelt-tool" --version)" || fail "ordelt-tool --version failed"
[ "$version" = "$expected_version" ] || fail "ordelt-tool --version printed \"$version\""

for size in 16 32 48 64 128 256; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/ordelt-tool.png"
  # Width and height stand in the PNG header at bytes 16 to 23.
  dims="$(od -An -tu1 -j16 -N8 "$icon" | awk '{ print $3*256+$4 "x" $7*256+$8 }')"
  [ "$dims" = "${size}x${size}" ] || fail "icon for ${size}x${size} is $dims"
done

desktop="$root/usr/share/applications/ordelt-tool.desktop"
grep -qx 'Exec=ordelt-tool' "$desktop" || fail "menu entry does not start ordelt-tool"
grep -qx 'Icon=ordelt-tool' "$desktop" || fail "menu entry does not name the icon"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$desktop" || fail "menu entry is not valid"
fi

echo "package $package: installed and started, version $version"
