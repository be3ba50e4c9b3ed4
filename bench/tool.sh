# Sourced by the bench tool wrappers: runs build-bench/bin/$tool (or the one
# under $KESTRIN_BENCH_BUILD), building it first when it is missing.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTRIN_BENCH_BUILD:-$repo/build-bench}
if [ ! -x "$build/bin/$tool" ]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRIN_TESTS=OFF -DKESTRIN_BENCH=ON >/dev/null
  cmake --build "$build" --target "$tool" -j "${JOBS:-4}" >/dev/null
fi
exec "$build/bin/$tool" "$@"
