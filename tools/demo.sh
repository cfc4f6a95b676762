#!/usr/bin/env bash
# tools/demo.sh BUILD_DIR: the demo run of scripts/run-demo.
set -euo pipefail
build=$1
"$build/tools/transfer_demo/transfer_demo"
