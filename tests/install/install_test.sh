#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR LIBDIR BUILDTYPE: installs the build into a temporary
# prefix, which must then hold exactly the listed files; builds the example host and a PI4
# host against the installed copy with nothing but pkg-config (and once through the CMake
# package), and decodes a recording of the installed qlgen with them and with ondad.
set -euo pipefail
build=$1 src=$(cd "$2" && pwd) libdir=$3 buildtype=$4
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

# Exactly the listed files, nothing of the tests, benchmarks or internal libraries.
sed -n 's/^\(runtime\|dev\) //p' "$here/installed_files.txt" |
  sed "s|LIBDIR|$libdir|; s|BUILDTYPE|$buildtype|" | sort >"$work/expected"
(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$work/installed"
diff "$work/expected" "$work/installed" || fail "installed files differ from the list (< expected, > installed)"

# The libraries carry their SONAME.
for lib in qldec_opera qldec_quill qlpi4; do
  readelf -d "$prefix/$libdir/lib$lib.so.1.0.0" | grep -q "SONAME.*\[lib$lib\.so\.1\]" ||
    fail "lib$lib.so.1.0.0 lacks the SONAME lib$lib.so.1"
done

[ "$("$prefix/bin/ondad" -V)" = "ondad 1.0.0" ] || fail "installed ondad -V"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
export LD_LIBRARY_PATH=$prefix/$libdir
cd "$work"

# One recording: an OPERA frame at 1500 Hz, then a PI4 transmission at 800 Hz; another with
# a QUILL-L frame.
"$prefix/bin/qlgen" -l 70 -s -10 -O DL1ABC -t 40 -s 0 -P OZ2ABC mixed.wav
"$prefix/bin/qlgen" -s -5 -Q PA3XYZ,JO22AB quill.wav
"$prefix/bin/ondad" -T 000000 mixed.wav | grep -q ' OPERA 05 : DL1ABC$' || fail "installed ondad"

# The example host, in C against each decoder handle, and the PI4 host, in C and in C++
# (the headers must stand alone: no FFTW, no internal header).
cc -std=c11 -Wall -Wextra -Werror -o host_opera "$src/docs/examples/host_decode.c" \
  $(pkg-config --cflags --libs qldec-opera qlpi4)
cc -std=c11 -Wall -Wextra -Werror -o host_quill "$src/docs/examples/host_decode.c" \
  $(pkg-config --cflags --libs qldec-quill qlpi4)
cc -std=c11 -Wall -Wextra -Werror -o pi4_host "$here/pi4_host.c" $(pkg-config --cflags --libs qlpi4)
c++ -x c++ -std=c++20 -Wall -Wextra -Werror -o pi4_host_cxx "$here/pi4_host.c" \
  $(pkg-config --cflags --libs qlpi4)

./host_opera mixed.wav >opera.out || fail "host_decode (OPERA) found nothing"
grep -q ' OPERA   DL1ABC$' opera.out || fail "host_decode (OPERA): $(cat opera.out)"
grep -q ' PI4     OZ2ABC$' opera.out || fail "host_decode (PI4): $(cat opera.out)"
./host_quill quill.wav >quill.out || fail "host_decode (QUILL) found nothing"
grep -q ' QUILL-L PA3XYZ JO22AB$' quill.out || fail "host_decode (QUILL): $(cat quill.out)"
for host in pi4_host pi4_host_cxx; do
  [ "$(./$host mixed.wav)" = "40.0 800 OZ2ABC" ] || fail "$host: $(./$host mixed.wav)"
done

# The CMake package gives the same host.
cmake -S "$here/cmake_host" -B cmake_host -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build cmake_host >/dev/null
[ "$(./cmake_host/pi4_host mixed.wav)" = "40.0 800 OZ2ABC" ] || fail "host through the CMake package"
echo "installed and decoded"
