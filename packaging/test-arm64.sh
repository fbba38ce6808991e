#!/usr/bin/env bash
# Runs the connector's integration tests (the programs that start the connector against the
# service and Roon Core stand-ins on loopback) from a native debug tree against the cross-built
# connector of another tree, under qemu-user: the test programs and stand-ins stay native, the
# connector under test is the arm64 one.
#   packaging/test-arm64.sh NATIVE_BUILD_DIR ARM64_BUILD_DIR
set -euo pipefail
native=$(realpath "${1:?usage: test-arm64.sh NATIVE_BUILD_DIR ARM64_BUILD_DIR}")
cross=$(realpath "${2:?usage: test-arm64.sh NATIVE_BUILD_DIR ARM64_BUILD_DIR}")
connector=$cross/kestrelbox-roon-emulated
program=$cross/connector/cmd/kestrelbox-roon/kestrelbox-roon

[ -x "$connector" ] || { echo "test-arm64: $connector is missing (configure $cross with a cross toolchain and an emulator)" >&2; exit 1; }
machine=$(readelf -h "$program" | sed -n 's/^ *Machine: *//p')
[ "$machine" = AArch64 ] || { echo "test-arm64: $program is built for $machine" >&2; exit 1; }
# The emulated connector really runs, and is not the native one.
version=$("$connector" -version)
echo "test-arm64: $version ($machine, under $(head -c 200 "$connector" | sed -n 's/^exec \([^ ]*\) .*/\1/p'))"

tests=(cli_tests serve_tests bridge_tests desktop_process_tests desktop_native_process_tests)
failed=()
for t in "${tests[@]}"; do
  binary=$native/connector/tests/$t
  [ -x "$binary" ] || { echo "test-arm64: $binary is missing" >&2; exit 1; }
  start=$SECONDS
  if KB_CONNECTOR=$connector "$binary" --gtest_brief=1 >"$cross/$t.log" 2>&1; then
    echo "test-arm64: $t passed with the arm64 connector ($(grep -m1 -o '[0-9]* tests\? from [0-9]* test suites\? ran' "$cross/$t.log"), $((SECONDS - start)) s)"
  else
    echo "test-arm64: $t FAILED with the arm64 connector:" >&2
    tail -n 40 "$cross/$t.log" >&2
    failed+=("$t")
  fi
done
[ "${#failed[@]}" -eq 0 ] || { echo "test-arm64: failed: ${failed[*]}" >&2; exit 1; }
