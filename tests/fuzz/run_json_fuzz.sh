#!/bin/sh
# The JSON reader target alone: run_json_fuzz.sh [seconds] [work dir]. See run_all.sh.
exec "$(dirname "$0")/run_all.sh" "${1:-120}" "${2:-/tmp/json_fuzz}" json_reader_fuzz
