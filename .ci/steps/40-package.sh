#!/usr/bin/env bash
# Packaging check. Builds a release into build/pkg (SWARM_PKG_BUILD_DIR overrides it),
# installs it into a temporary prefix and checks the install tree; builds the consumer
# program in packaging/consumer against it three times, through find_package, through
# pkg-config and with the object Conveyor.o in place of libconveyor, and runs each;
# then builds the Debian package, checks what it holds, installs it with dpkg, runs
# the installed search, shows the installed man page and removes the package.
#
# The machine is left as it was found: the package is removed, and man-db purged if
# this step installed it, on every exit path (trap). Needs root for dpkg.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${SWARM_PKG_BUILD_DIR:-$root/build/pkg}
pkg=swarmsearch

work=$(mktemp -d /tmp/swarm-pkg.XXXXXX)
prefix=$work/prefix
pkg_installed=0   # 1 once dpkg -i has been attempted
apt_added=()      # packages this step installed with apt-get

say() { printf -- '--- %s\n' "$*"; }
fail() {
  printf 'FAIL: %s\n' "$*" >&2
  exit 1
}

# Whether dpkg knows the package in any state but not-installed.
pkg_known() {
  dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null | grep -v '^not-installed$' >/dev/null
}

# The names of the installed packages, sorted.
installed_packages() {
  dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' | awk '$2 == "installed" {print $1}' |
    sort
}

cleanup() {
  local rc=$?
  set +e
  if [ "$pkg_installed" = 1 ]; then
    say "removing package $pkg"
    dpkg -r "$pkg" >/dev/null || rc=1
    if pkg_known; then
      dpkg --purge "$pkg" >/dev/null || rc=1
    fi
  fi
  if [ "${#apt_added[@]}" -gt 0 ]; then
    say "purging what this step installed: ${apt_added[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${apt_added[@]}" >/dev/null || rc=1
  fi
  rm -rf "$work"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

version=$(sed -n 's/^project(SwarmSearch VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
major=${version%%.*}
# The libraries' own version and SONAME number (apart from the project version).
soversion=$(sed -n 's/^set(SWARM_SOVERSION \([0-9]*\)).*/\1/p' CMakeLists.txt)
[ -n "$soversion" ] || fail "no SWARM_SOVERSION in CMakeLists.txt"
libversion=$soversion.0.0

# A small tree with one subdirectory per level, so that a one-thread walk lists the
# matches in a fixed order. Prints the report `search` must give for it.
make_tree() {
  local t=$1
  mkdir -p "$t/sub/deep"
  printf 'say hello world\n' >"$t/a.txt"
  printf 'hello, but the wrong kind of file\n' >"$t/c.md"
  printf 'hel\nlo\n' >"$t/n.txt"
  printf 'x\nHELLO\nhello\n' >"$t/sub/B.TXT"
  printf 'nothing here\n' >"$t/sub/e.txt"
  printf 'hello' >"$t/sub/deep/d.txt"
  printf 'Matching Files\n====================\n%s\n%s\n%s\n\nErrors\n====================\n\n' \
    "$t/a.txt" "$t/sub/B.TXT" "$t/sub/deep/d.txt"
}

# check_search <search program>: runs it on a fresh tree and on a bad command line.
check_search() {
  local prog=$1 t out expected rc
  t=$(mktemp -d "$work/tree.XXXXXX")
  expected=$(make_tree "$t")
  out=$(env -u LD_LIBRARY_PATH "$prog" -d "$t" -p '*.txt' -r -s hello -t 1) ||
    fail "$prog exited with $? on a good command line"
  [ "$out" = "$expected" ] || {
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$out") >&2 || true
    fail "$prog: unexpected report (diff above: expected, actual)"
  }
  printf '%s\n' "$out"
  rc=0
  env -u LD_LIBRARY_PATH "$prog" -d "$t" -p '*.txt' >/dev/null 2>"$work/err" || rc=$?
  [ "$rc" = 1 ] || fail "$prog without -s exited with $rc, expected 1"
  grep -q -- '-s' "$work/err" || fail "$prog without -s: no message naming -s on stderr"
  out=$(env -u LD_LIBRARY_PATH "$prog" --version) || fail "$prog --version exited with $?"
  [ "$out" = "search $version" ] || fail "$prog --version printed '$out', expected 'search $version'"
}

# check_completion <file>: the bash completion loads and completes (the test script
# of the source tree).
check_completion() {
  [ -f "$1" ] || fail "missing bash completion $1"
  bash tests/programs/completion_test.sh "$1" || fail "bash completion $1 does not work"
}

# check_copyright <file> <what>: a copyright file in Debian's machine-readable format:
# the format line first, then a Files paragraph with its Copyright and License.
check_copyright() {
  local file=$1 what=$2
  [ -s "$file" ] || fail "$what: no copyright file"
  local format='Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/'
  [ "$(head -n 1 "$file")" = "$format" ] ||
    fail "$what: the copyright file does not begin with its Format line"
  for field in Upstream-Name Files Copyright License; do
    grep -q "^$field: ." "$file" || fail "$what: the copyright file has no $field field"
  done
}

# check_object <file>: the Conveyor as a relocatable object, its factory defined.
check_object() {
  local obj=$1
  [ -f "$obj" ] || fail "missing $obj"
  readelf -h "$obj" | grep -q 'Type:[[:space:]]*REL ' || fail "$obj is not a relocatable object"
  nm "$obj" | grep -q ' T createConveyor$' || fail "$obj does not define createConveyor"
}

# check_man <page file>: renders it with man -l; warnings fail the check.
check_man() {
  local page=$1
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l -P cat "$page" >"$work/man.txt" 2>"$work/man.err" ||
    fail "man -l $page failed"
  [ ! -s "$work/man.err" ] || { cat "$work/man.err" >&2; fail "man -l $page warned"; }
  for section in NAME SYNOPSIS DESCRIPTION 'EXIT STATUS' EXAMPLES; do
    grep -q "^$section" "$work/man.txt" || fail "$page has no $section section"
  done
}

say "release build in $build"
cmake --fresh -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DSWARM_BUILD_TESTS=OFF -DSWARM_BUILD_BENCHMARKS=OFF -DSWARM_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build"

say "install into a temporary prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
say "install tree"
(cd "$prefix" && find . -mindepth 1 \( -type l -printf '%P -> %l\n' \) -o -printf '%P\n' | sort)

for lib in sifter conveyor seeker seekerswarm searchindex; do
  so=$prefix/lib/lib$lib.so
  [ -f "$so.$libversion" ] || fail "missing lib$lib.so.$libversion"
  [ "$(readlink "$so.$soversion")" = "lib$lib.so.$libversion" ] || fail "lib$lib.so.$soversion link"
  [ "$(readlink "$so")" = "lib$lib.so.$soversion" ] || fail "lib$lib.so link"
  readelf -d "$so.$libversion" | grep "SONAME.*\[lib$lib.so.$soversion\]" >/dev/null ||
    fail "lib$lib has no SONAME lib$lib.so.$soversion"
  [ -f "$prefix/lib/pkgconfig/swarmsearch-$lib.pc" ] || fail "missing swarmsearch-$lib.pc"
done
check_object "$prefix/lib/Conveyor.o"
check_copyright "$prefix/share/doc/$pkg/copyright" "the install tree"
for prog in search swarmdemo; do
  # shellcheck disable=SC2016  # $ORIGIN is literal
  readelf -d "$prefix/bin/$prog" | grep 'R.*PATH.*\[\$ORIGIN/../lib\]' >/dev/null ||
    fail "$prog has no RPATH \$ORIGIN/../lib"
  check_man "$prefix/share/man/man1/$prog.1.gz"
done

say "bash completion in the install tree"
check_completion "$prefix/share/bash-completion/completions/search"

say "every installed header compiles on its own"
while IFS= read -r header; do
  printf '#include "%s"\n' "$header" |
    g++ -std=c++20 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include/SwarmSearch" \
      -x c++ - || fail "installed header $header does not compile alone"
done < <(cd "$prefix/include/SwarmSearch" && find . -name '*.h' -printf '%P\n' | sort)

say "installed search, run from the prefix without LD_LIBRARY_PATH"
check_search "$prefix/bin/search"

say "consumer through find_package(SwarmSearch $version)"
cmake -S packaging/consumer -B "$work/consumer-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DSWARMSEARCH_WANTED_VERSION="$version" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
"$work/consumer-cmake/consumer" || fail "consumer (CMake package) reported a mismatch"
if cmake -S packaging/consumer -B "$work/consumer-newer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DSWARMSEARCH_WANTED_VERSION="$((major + 1)).0" \
  >/dev/null 2>&1; then
  fail "find_package(SwarmSearch $((major + 1)).0) accepted version $version"
fi

say "consumer through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pc_flags=$(pkg-config --cflags --libs swarmsearch-conveyor swarmsearch-seekerswarm)
pc_libdir=$(pkg-config --variable=libdir swarmsearch-conveyor)
echo "pkg-config: $pc_flags"
# shellcheck disable=SC2086  # the flags are separate words
g++ -std=c++20 -Wall -Wextra -Werror packaging/consumer/consumer.cpp $pc_flags \
  -Wl,-rpath,"$pc_libdir" -o "$work/consumer-pc"
"$work/consumer-pc" || fail "consumer (pkg-config) reported a mismatch"

say "consumer with Conveyor.o and libsifter instead of libconveyor"
pc_flags=$(pkg-config --cflags --libs swarmsearch-sifter swarmsearch-seekerswarm)
# shellcheck disable=SC2086  # the flags are separate words
g++ -std=c++20 -Wall -Wextra -Werror packaging/consumer/consumer.cpp "$prefix/lib/Conveyor.o" \
  $pc_flags -Wl,-rpath,"$pc_libdir" -o "$work/consumer-obj"
if readelf -d "$work/consumer-obj" | grep -q 'NEEDED.*libconveyor'; then
  fail "consumer built with Conveyor.o still needs libconveyor"
fi
"$work/consumer-obj" || fail "consumer (Conveyor.o) reported a mismatch"
unset PKG_CONFIG_PATH

say "Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
deb=$build/${pkg}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no package file $deb"
echo "$deb"
dpkg-deb --field "$deb" Package Version Architecture Maintainer Depends Installed-Size
dpkg-deb -c "$deb" | awk '{print $NF}' >"$work/deb-files"
for f in ./usr/lib/Conveyor.o "./usr/share/doc/$pkg/copyright"; do
  grep -qx -- "$f" "$work/deb-files" || fail "the package does not hold ${f#.}"
done
dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$pkg/copyright" >"$work/copyright"
check_copyright "$work/copyright" "the package"

if pkg_known; then
  fail "$pkg is already known to dpkg; remove it before running this step"
fi
for f in /usr/bin/search /usr/bin/swarmdemo /usr/lib/Conveyor.o; do
  [ ! -e "$f" ] || fail "$f exists already and would be replaced by the package"
done

pkg_installed=1
dpkg -i "$deb" >/dev/null
say "installed search"
check_search /usr/bin/search
ldd /usr/bin/search | grep -E 'lib(conveyor|seekerswarm)' ||
  fail "/usr/bin/search does not load the project's libraries"
dpkg -L "$pkg" | grep -qx /usr/lib/Conveyor.o ||
  fail "the package did not install /usr/lib/Conveyor.o"
check_object /usr/lib/Conveyor.o
say "installed bash completion"
dpkg -L "$pkg" | grep -qx /usr/share/bash-completion/completions/search ||
  fail "the package does not hold /usr/share/bash-completion/completions/search"
check_completion /usr/share/bash-completion/completions/search

say "consumer through pkg-config against the installed package"
pc_flags=$(pkg-config --cflags --libs swarmsearch-conveyor swarmsearch-seekerswarm)
echo "pkg-config: $pc_flags"
# shellcheck disable=SC2086  # the flags are separate words
g++ -std=c++20 -Wall -Wextra -Werror packaging/consumer/consumer.cpp $pc_flags \
  -o "$work/consumer-sys"
"$work/consumer-sys" || fail "consumer (installed package) reported a mismatch"

if ! command -v man >/dev/null; then
  say "installing man-db"
  before=$(installed_packages)
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends man-db >/dev/null
  after=$(installed_packages)
  mapfile -t apt_added < <(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after"))
fi

page=/usr/share/man/man1/search.1.gz
if [ ! -e "$page" ] && grep -qs 'path-exclude.*/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
  # dpkg on this machine drops man pages; show the one the package carries.
  say "dpkg excludes /usr/share/man here; using the page from the package file"
  dpkg-deb -x "$deb" "$work/deb"
  page=$work/deb$page
fi
[ -e "$page" ] || fail "the package did not install $page"
say "man -l $page"
check_man "$page"
cat "$work/man.txt"

say "removing package $pkg"
dpkg -r "$pkg" >/dev/null
pkg_installed=0
if pkg_known; then
  dpkg --purge "$pkg" >/dev/null
fi
for f in /usr/bin/search "/usr/lib/libconveyor.so.$soversion" /usr/lib/Conveyor.o \
  /usr/include/SwarmSearch /usr/share/bash-completion/completions/search "/usr/share/doc/$pkg"; do
  [ ! -e "$f" ] || fail "$f is still there after dpkg -r"
done
say "packaging checks passed"
