# Sourced by the load benchmarks: the policies a governed call is decided by under load, the
# example policies and seven that match no call, so that the engine weighs ten.
#   load_policies DIR   sets the array `policies`, writing the seven into DIR
load_policies() {
  policies=(examples/policies/*.json)
  local i
  for i in 1 2 3 4 5 6 7; do
    printf '{"id":"bench-unmatched-%s","name":"unmatched %s","code":"forbid(principal, action == Action::\\"bench_tool_%s\\", resource);"}' \
      "$i" "$i" "$i" >"$1/unmatched-$i.json"
    policies+=("$1/unmatched-$i.json")
  done
}
