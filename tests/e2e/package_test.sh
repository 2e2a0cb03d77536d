#!/usr/bin/env bash
# The Debian package: built with CPack from the build directory given as
# the argument into a temporary directory, its contents listed, unpacked
# there and its programs run from the unpacked tree. Nothing is installed
# on the machine. Exits 77 (skipped) when dpkg-deb is missing.
set -euo pipefail
build=$1
if ! command -v dpkg-deb >/dev/null; then
  echo "package test skipped: dpkg-deb is missing (scripts/setup.sh installs dpkg-dev)"
  exit 77
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}

dpkg-deb -c "$deb" >"$tmp/contents"
for f in usr/bin/ostrel usr/bin/ostreld usr/share/man/man1/ostrel.1 usr/share/man/man1/ostreld.1 \
         usr/share/doc/ostrel/README.md usr/lib/systemd/system/ostreld.service; do
  grep -q " \./$f\$" "$tmp/contents" || fail "$f is not in the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libssl3 libfmt9 libpugixml1v5; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb -x "$deb" "$tmp/root"
"$tmp/root/usr/bin/ostrel" --version | grep -Eq '^ostrel [0-9]+\.[0-9]+\.[0-9]+' || fail "ostrel --version"
"$tmp/root/usr/bin/ostreld" --version | grep -Eq '^ostreld [0-9]+\.[0-9]+\.[0-9]+' || fail "ostreld --version"
unit=$tmp/root/usr/lib/systemd/system/ostreld.service
for line in 'DynamicUser=yes' 'AmbientCapabilities=CAP_NET_BIND_SERVICE' 'ProtectSystem=strict' \
            'ExecStart=/usr/bin/ostreld $OSTRELD_OPTS'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
echo "package test: $(basename "$deb") holds both programs, their manual pages, the README and the unit"
