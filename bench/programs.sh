# Sourced by the bench scripts: the two programs to measure, copied to
# $work/bin/kestrin and $work/bin/floor. Needs `repo`, `work` and `die`, and
# sets `kestrin_source` and `floor_source` to where they came from.
#
# KESTRIN and FLOOR name the binaries; without them the static hardened
# release build of both (targets kestrin and kestrin_floor, the same compiler
# and hardening flags) is made in BENCH_BUILD (default build/bench).

if [ -z "${KESTRIN:-}" ] || [ -z "${FLOOR:-}" ]; then
  build=${BENCH_BUILD:-$repo/build/bench}
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIN_STATIC=ON \
    -DBUILD_TESTING=OFF >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; die "configure failed"; }
  cmake --build "$build" --target kestrin kestrin_floor >"$work/build.log" 2>&1 ||
    { cat "$work/build.log" >&2; die "build failed"; }
fi
kestrin_source=$(realpath "${KESTRIN:-$build/kestrin}")
floor_source=$(realpath "${FLOOR:-$build/kestrin_floor}")
[ -x "$kestrin_source" ] || die "no kestrin binary at $kestrin_source"
[ -x "$floor_source" ] || die "no floor binary at $floor_source"

# Both are copied the same way before they run: how a file came into the page
# cache (written by the linker, or copied) changes the cost of exec and page
# faults by as much as a tenth, more than the difference being measured.
mkdir -p "$work/bin"
cp "$kestrin_source" "$work/bin/kestrin"
cp "$floor_source" "$work/bin/floor"
