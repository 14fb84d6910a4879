#!/usr/bin/env bash
# The installed library as its users meet it: the build installed into a
# fresh prefix, a program built outside the tree against it with CMake's
# find_package and with pkg-config, and the Python module imported from the
# prefix's site-packages.
#   install_test.sh BUILD_DIR SOURCE_DIR PYTHON
set -euo pipefail
build=$1 src=$2 python=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
test -f "$prefix/include/siftkeys/siftkeys.h"
lib=$(ls "$prefix"/lib*/libsiftkeys.so.1)

want_prefix="siftkeys [0-9.]*: [0-9]* key points, strongest at 80 60"
want_error="error: no pixels given (invalid argument)"
check() {  # the consumer's output
  local out
  out=$("$@")
  grep -qx "$want_prefix" <<<"$(sed -n 1p <<<"$out")" || { echo "unexpected: $out"; exit 1; }
  [[ $(sed -n 2p <<<"$out") == "$want_error" ]] || { echo "unexpected: $out"; exit 1; }
}

# CMake: find_package(SiftKeys) from the prefix; the build tree's
# compiler and generator.
cmake -S "$src/tests/lib/consumer" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
check "$work/cmake/consumer"

# pkg-config: the compile and link lines from siftkeys.pc.
pcdir=$(dirname "$(ls "$prefix"/lib*/pkgconfig/siftkeys.pc)")
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs siftkeys)
# shellcheck disable=SC2086
c++ -std=c++17 "$src/tests/lib/consumer/consumer.cc" -o "$work/pc-consumer" $flags \
    -Wl,-rpath,"$(dirname "$lib")"
check "$work/pc-consumer"

# Only the public functions leave the library.
if nm -D --defined-only "$lib" | c++filt | grep -E ' (T|W) ' | grep -Ev 'siftkeys::|std::' ; then
  echo "the library exports more than its interface"
  exit 1
fi

# The module from the prefix's site-packages.
if [[ -n $python ]]; then
  site=$(ls -d "$prefix"/lib*/python3*/site-packages)
  PYTHONPATH=$site "$python" -c '
import siftkeys, numpy
k, d, r = siftkeys.extract(numpy.full((40, 50), 7, numpy.uint8))
assert k.shape == (0, 4) and d.shape == (0, 128) and r.shape == (0,), (k.shape, d.shape, r.shape)
assert siftkeys.__file__.startswith("'"$site"'"), siftkeys.__file__
'
fi
echo "install, find_package, pkg-config and import: ok"
