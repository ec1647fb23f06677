#!/usr/bin/env bash
# Prints how many processors this process may use: its CPU affinity (nproc), fewer when its
# control group's quota allows less (cgroup v2's cpu.max, or v1's cpu.cfs_quota_us over
# cpu.cfs_period_us).
set -euo pipefail
cores=$(nproc)
quota_cores() {
  local quota period
  if [ -r "$1/cpu.max" ]; then
    read -r quota period <"$1/cpu.max" || return 0
  elif [ -r "$1/cpu.cfs_quota_us" ] && [ -r "$1/cpu.cfs_period_us" ]; then
    quota=$(cat "$1/cpu.cfs_quota_us") period=$(cat "$1/cpu.cfs_period_us")
  else
    return 0
  fi
  case $quota in max | -*) return 0 ;; esac
  [ "${period:-0}" -gt 0 ] && echo $(( (quota + period - 1) / period ))
}
while IFS=: read -r _ controllers path; do
  case ",$controllers," in
    ,,) root=/sys/fs/cgroup ;;
    *,cpu,*) root=/sys/fs/cgroup/cpu ;;
    *) continue ;;
  esac
  allowed=$(quota_cores "$root$path")
  if [ -n "$allowed" ] && [ "$allowed" -ge 1 ] && [ "$allowed" -lt "$cores" ]; then cores=$allowed; fi
done </proc/self/cgroup
echo "$cores"
