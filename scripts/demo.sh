#!/usr/bin/env bash
# The gateway at work, on one machine: installs what is missing, builds z3gwd, the
# simulated coprocessor (zcb-sim) and the two consoles, then runs the three together
# until the CCU console ends (Ctrl-D or "quit"):
#   - zcb-sim serves the serial port on a pseudo-terminal, with the sample devices, and
#     holds a three-gang switch (00158D0000000301) and a smart plug (00158D0000000201)
#     that join as soon as the gateway opens the network for joining;
#   - z3gwd runs in station mode 0 (the CCU on this host), its log in a file;
#   - ccu-console runs in the foreground as the CCU, told the gateway's deviceCode so
#     that commands work at once: it prints what the gateway sends and takes commands
#     ("join" opens the join window, "set 0301 PowerSwitch_2=1" switches gang 2 of the
#     switch, "help").
# The devices can also act by themselves: write zcb-sim commands to its control FIFO
# (named at start; the replies go to zcb-sim.log beside it), e.g.
# "press 00158D0000000301 1" or "energy 00158D0000000201 123456".
#
# usage: scripts/demo.sh [--keep] [--host-network] [Z3GWD-OPTION...]
#   --keep          run in /tmp/z3gw-demo and keep it: the next --keep run finds the
#                   gateway's database and the simulator's devices of this one
#   --host-network  run on this host's 127.0.0.1 instead of a network namespace of its
#                   own (also the fallback when no namespace can be made)
# Other arguments go to z3gwd (e.g. `-l 1` for a quieter log).
#
# Traffic stays inside the namespace "z3gw-demo" (the debug console joins it with
# `ip netns exec z3gw-demo ...`), or on 127.0.0.1 with --host-network, where the demo
# takes the ports lock the end-to-end benchmark takes and stops with a message when a
# port it needs is taken.
set -euo pipefail
cd "$(dirname "$0")/.."

keep=0
host_network=0
z3gwd_args=()
for arg in "$@"; do
  case $arg in
  --keep) keep=1 ;;
  --host-network) host_network=1 ;;
  -h | --help)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
  *) z3gwd_args+=("$arg") ;;
  esac
done

bash scripts/install-deps.sh

build_dir=${Z3GW_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target z3gwd zcb-sim ccu-console debug-console

sim=$build_dir/tools/zcb-sim/zcb-sim
console=$build_dir/tools/ccu-console/ccu-console
debug_console=$build_dir/tools/debug-console/debug-console
gateway=$build_dir/src/z3gwd
sim_config=tools/zcb-sim/example-devices.json
switch=00158D0000000301
plug=00158D0000000201
# The gateway's deviceCode is the coordinator's IEEE address: the first in the file.
gateway_code=$(sed -n 's/.*"ieee": *"\([0-9A-Fa-f]\{16\}\)".*/\1/p' "$sim_config" | head -n 1)

# The network: a namespace of its own, so that no test, benchmark or other gateway on
# this host can hold a port the demo needs.
netns=z3gw-demo
in_netns=()
if ((!host_network)); then
  if ip netns list 2>/dev/null | grep -qw "^$netns" && [[ -z $(ip netns pids "$netns" 2>/dev/null) ]]; then
    ip netns del "$netns" 2>/dev/null || true # left by a demo that was killed
  fi
  if ip netns list 2>/dev/null | grep -qw "^$netns"; then
    echo "demo: another demo is running (network namespace $netns is in use)" >&2
    exit 1
  fi
  if ip netns add "$netns" 2>/dev/null && ip -n "$netns" link set lo up; then
    in_netns=(ip netns exec "$netns")
  else
    ip netns del "$netns" 2>/dev/null || true
    echo "demo: no network namespace can be made here (it needs root): running on 127.0.0.1" >&2
    host_network=1
  fi
fi
if ((host_network)); then
  exec {lock}>>/tmp/z3gw-ports.lock
  if ! flock -n "$lock"; then
    echo "demo: /tmp/z3gw-ports.lock is held (the end-to-end benchmark runs): try again later," \
      "or run the demo without --host-network" >&2
    exit 1
  fi
  # The CCU console's two ends, the screen link and the debug service.
  for port in tcp:35567 tcp:35568 tcp:9103 udp:10000 udp:26665; do
    proto=${port%%:*} number=${port#*:}
    holder=$(ss -Hlnp --"$proto" "sport = :$number" 2>/dev/null || true)
    if [[ -n $holder ]]; then
      echo "demo: ${proto^^} port $number is taken on this host, by:" >&2
      echo "  $holder" >&2
      echo "demo: stop it, or run the demo without --host-network" >&2
      exit 1
    fi
  done
fi

if ((keep)); then
  run=/tmp/z3gw-demo
  mkdir -p "$run"
else
  run=$(mktemp -d /tmp/z3gw-demo.XXXXXX)
fi
port=$run/ttyZCB
control=$run/zcb-sim.ctl
sim_log=$run/zcb-sim.log
kept_sim_config=$run/zcb-sim.json

pids=()
# Kept runs: the simulator's devices (those that joined included) become its
# configuration for the next run, so that the gateway's stored devices answer again.
save_sim_devices() {
  [[ -p $control ]] || return 0
  local before
  before=$(wc -c <"$sim_log")
  echo devices >"$control" || return 0
  for _ in $(seq 20); do
    tail -c +"$((before + 1))" "$sim_log" | grep -q '^ok .* device(s)' && break
    sleep 0.1
  done
  local joined=()
  while read -r short ieee family _; do
    grep -q "\"$ieee\"" "$sim_config" && continue
    joined+=("    { \"ieee\": \"$ieee\", \"short_addr\": \"$short\", \"product_type\": \"$family\" },")
  done < <(tail -c +"$((before + 1))" "$sim_log" | grep -E '^[0-9a-f]{4} [0-9A-F]{16} [a-z0-9]+ ')
  {
    sed -n '1,/"devices": \[/p' "$sim_config"
    printf '%s\n' "${joined[@]}"
    sed -n '/"devices": \[/,$p' "$sim_config" | tail -n +2
  } >"$kept_sim_config.new" && mv "$kept_sim_config.new" "$kept_sim_config"
}
cleanup() {
  if ((keep)); then
    save_sim_devices || true
  fi
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if ((${#in_netns[@]})); then
    ip netns del "$netns" 2>/dev/null || true
  fi
  if ((keep)); then
    echo "demo: kept $run for the next run with --keep"
  else
    rm -rf "$run"
  fi
}
trap cleanup EXIT

# A kept run brings back the devices of the last one; a fresh one has the switch and the
# plug join when the gateway opens the network for joining (the coprocessor is told 3 s
# after the CCU opened the window), whatever the timing.
sim_args=(--link "$port" --control "$control")
if [[ -f $kept_sim_config ]]; then
  sim_args+=(--config "$kept_sim_config")
  echo "demo: $run kept from the last run: the gateway and the simulator know its devices"
else
  sim_args+=(--config "$sim_config")
fi
for planned in "switch3@$switch" "plug@$plug"; do
  if [[ ! -f $kept_sim_config ]] || ! grep -q "\"${planned#*@}\"" "$kept_sim_config"; then
    sim_args+=(--join-on-permit "$planned")
  fi
done
rm -f "$port" "$control"
"${in_netns[@]}" "$sim" "${sim_args[@]}" </dev/null >>"$sim_log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [[ -e $port ]] && break
  sleep 0.1
done
if [[ ! -e $port ]]; then
  echo "demo: the simulated coprocessor did not start:" >&2
  cat "$sim_log" >&2
  exit 1
fi

# The gateway starts a moment after the console has bound the CCU's ports, so that the
# console sees its announcement.
(
  sleep 1
  exec "${in_netns[@]}" "$gateway" \
    --uart-port "$port" \
    --db "$run/zv_z3gw.db" \
    --device-def tools/device-def/zv_device_def.json \
    --gateway-config "$run/zv_gw_cfg.json" \
    --thingmodel-path "$run/tsl/" \
    -r 0 -l 3 "${z3gwd_args[@]}"
) >>"$run/z3gwd.log" 2>&1 &
pids+=($!)

debug_prefix=""
network="127.0.0.1 of this host"
if ((${#in_netns[@]})); then
  debug_prefix="ip netns exec $netns "
  network="127.0.0.1 of the network namespace $netns"
fi
cat <<EOF
network:     $network
serial port: simulated coprocessor on $port
z3gwd log:   $run/z3gwd.log   (follow it with: tail -f $run/z3gwd.log)
gateway:     deviceCode $gateway_code, announced ("thing.topo.add") about a second after it starts
Commands:
  join                              open the join window: the switch ($switch) and the
                                    plug ($plug) join and are announced
  devices                           the devices the gateway announced
  set 0301 PowerSwitch_2=1          switch gang 2 on; the reply (200 done) comes when the
                                    switch confirms
  get 0301 PowerSwitch_2 PowerSwitch_3
  get 0201 Electric Power           the plug's meter (kWh) and power (W)
  get name sn version, set name=Kitchen, help, quit
The devices act by themselves when told through zcb-sim's control FIFO; its replies go to
$sim_log:
  echo 'press $switch 1' > $control
  echo 'energy $plug 123456' > $control
The debugger, in a second terminal:
  ${debug_prefix}$debug_console
EOF
# A kept run's console knows the devices announced in the runs before.
console_args=(--gateway "$gateway_code" --log "$run/ccu.jsonl")
[[ -f $run/ccu.jsonl ]] && console_args+=(--learn "$run/ccu.jsonl")
status=0
"${in_netns[@]}" "$console" "${console_args[@]}" || status=$?
if ((status == 2)); then
  echo "demo: the CCU console could not start (a port taken? see above)" >&2
fi
exit "$status"
