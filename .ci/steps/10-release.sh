#!/usr/bin/env bash
# The release preset, tests included, with warnings as errors as in the README's quick
# start under CI=true: the optimiser's warnings differ from the debug build's.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --workflow --preset release --fresh
