#!/bin/sh
# Runs TOOL ARGS..., or skips (exit 77) when TOOL is not installed.
command -v "$1" >/dev/null 2>&1 || { echo "skipped: $1 is not installed (scripts/install-deps.sh provides it)"; exit 77; }
exec "$@"
