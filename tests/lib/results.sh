# SPDX-License-Identifier: Apache-2.0
# Tallies the checks of a test script: `result NAME STATUS` prints the check
# and counts it; `summary LABEL` prints the counts and fails when any failed.
passed=0
failed=0
result() { # NAME STATUS
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok   $1"
  else
    failed=$((failed + 1))
    echo "FAIL $1"
  fi
}
summary() { # LABEL
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
