# Sourced by the windowed benchmark's scripts: idlest_cpus N prints the N
# processors with the most idle time over one second, as a taskset list.
idlest_cpus() {
  local n="$1" before after
  before="$(grep '^cpu[0-9]' /proc/stat)"
  sleep 1
  after="$(grep '^cpu[0-9]' /proc/stat)"
  paste <(echo "$before") <(echo "$after") |
    awk '{ n = NF / 2; idle = ($(n + 5) + $(n + 6)) - ($5 + $6); print idle, substr($1, 4) }' |
    sort -k1,1nr | head -n "$n" | awk '{ print $2 }' | sort -n | paste -sd, -
}
