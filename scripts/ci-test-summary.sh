#!/usr/bin/env bash
# Prints again, from a saved ctest console log, the run's summary line, the
# tests that did not pass, and the last lines each of them printed.
set -euo pipefail
log="$1"
summary="$(grep -E '^[0-9]+% tests passed' "$log" || true)"
if [ -z "$summary" ]; then
  echo "CI: the test run printed no summary (it stopped before its tests ended)"
  tail -n 30 "$log"
  exit 0
fi
echo "CI: tests: $summary"
grep -E '^Total Test time' "$log" || true
failed="$(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" | grep -E '^\s+[0-9]+ - ' || true)"
[ -z "$failed" ] && exit 0
echo "CI: the tests that did not pass:"
echo "$failed"
echo "$failed" | while read -r number _; do
  echo "CI: the end of test $number's output:"
  # ctest --output-on-failure prints a failed test's output after its result
  # line and before the next test's start or result line.
  awk -v n="$number" '
    $0 ~ "Test +#" n ": " && $0 !~ /Passed/ { on = 1; next }
    on && ($0 ~ /^ +Start +[0-9]+: / || $0 ~ /^ *[0-9]+\/[0-9]+ Test +#/ || $0 ~ /tests passed, /) { on = 0 }
    on { print }
  ' "$log" | tail -n 60
done
