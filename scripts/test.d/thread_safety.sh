#!/usr/bin/env bash
# Clang's thread-safety analysis over the libraries with threads of their own
# (base, browser, orchestrator, http, server): a clang build of just those
# libraries with -Wthread-safety as an error. State marked GUARDED_BY that is
# touched without its mutex, or a function marked REQUIRES called without it,
# fails the step.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# Like the fuzz build: clang 16, with __cpp_concepts raised so that
# libstdc++ 12's <expected> is visible to it.
CXX_BIN=$(command -v clang++-16 || true)
CC_BIN=$(command -v clang-16 || true)
if [ -z "$CXX_BIN" ] || [ -z "$CC_BIN" ]; then
  echo "thread-safety: clang-16 not found, skipping"
  exit 0
fi
dir="$ROOT/build-thread-safety"
if [ ! -f "$dir/build.ninja" ]; then
  CC=$CC_BIN CXX=$CXX_BIN cmake -S "$ROOT" -B "$dir" -G Ninja -DQUILLERY_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined -Wthread-safety -Werror=thread-safety" >&2
fi
targets=(quillery_base quillery_browser quillery_orchestrator quillery_http quillery_server)
cmake --build "$dir" -j "${THREAD_SAFETY_JOBS:-$(nproc)}" --target "${targets[@]}" >&2
echo "thread-safety: ${targets[*]} build clean"
