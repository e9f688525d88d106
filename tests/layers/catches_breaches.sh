#!/usr/bin/env bash
# The layer check on a fixture tree: it reports exactly the breaches listed
# in fixture_breaches.txt, passes what the layers allow, and fails.
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$(bash "$here/../../scripts/check-layers" "$here/fixture")
rc=$?
diff -u "$here/fixture_breaches.txt" <(printf '%s\n' "$out") || exit 1
[[ $rc == 1 ]] || { echo "the check ended with $rc, not 1"; exit 1; }
echo "the check reports every breach of the fixture and fails"
