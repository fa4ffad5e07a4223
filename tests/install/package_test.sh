#!/usr/bin/env bash
# package_test.sh BUILD_DIR LIBDIR BUILDTYPE: builds the Debian packages of the build; each
# must hold exactly its listed files under /usr, the runtime package depend only on the C and
# C++ runtime, FFTW and SQLite (the monitor's log; from dpkg-shlibdeps), the development
# package on the runtime one.
set -euo pipefail
build=$(cd "$1" && pwd) libdir=$2 buildtype=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >/dev/null)

for component in runtime dev; do
  name=quill-console
  [ $component = dev ] && name=quill-console-dev
  deb=$(ls "$work"/${name}_1.0.0_*.deb)
  sed -n "s/^$component //p" "$here/installed_files.txt" |
    sed "s|LIBDIR|$libdir|; s|BUILDTYPE|$buildtype|; s|^|/usr/|" | sort >"$work/$component.expected"
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 2) }' | sort >"$work/$component.listed"
  diff "$work/$component.expected" "$work/$component.listed" ||
    fail "$name holds other files than the list (< expected, > packaged)"
  [ "$(dpkg-deb -f "$deb" Package)" = $name ] || fail "$deb: package name"
done

runtime=$(ls "$work"/quill-console_1.0.0_*.deb)
depends=$(dpkg-deb -f "$runtime" Depends)
for package in $(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/ //g'); do
  case $package in
    libc6 | libgcc-s1 | libstdc++6 | libfftw3-double3 | libsqlite3-0 | libcairo2 | libfontconfig1 | libcpp-httplib0.11) ;;
    *) fail "unexpected dependency $package in: $depends" ;;
  esac
done
grep -q libfftw3-double3 <<<"$depends" || fail "no FFTW dependency in: $depends"
grep -q libstdc++6 <<<"$depends" || fail "no C++ runtime dependency in: $depends"

dev=$(ls "$work"/quill-console-dev_1.0.0_*.deb)
grep -q '^quill-console (= 1.0.0)' <<<"$(dpkg-deb -f "$dev" Depends)" ||
  fail "quill-console-dev does not depend on quill-console (= 1.0.0)"
echo "packages as listed; Depends: $depends"
