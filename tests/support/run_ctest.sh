#!/usr/bin/env bash
# Runs CTest with the arguments given, in the build folder. No failed test is
# run again, except when every test that failed is one of KNOWN_FLAKY (one
# name a line, each with its reason in scripts/test): those are run once
# more, and their first failure stays in the output.
set -u
ctest "$@" && exit 0
failed=$(cut -d: -f2- Testing/Temporary/LastTestsFailed.log 2>/dev/null)
[ -n "$failed" ] || exit 1
while read -r name; do
    grep -qxF "$name" <<<"${KNOWN_FLAKY:-}" || exit 1
done <<<"$failed"
echo "run_ctest.sh: only tests known to be flaky failed; they run once more:"
echo "$failed"
ctest --output-on-failure --rerun-failed
