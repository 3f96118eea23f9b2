#!/usr/bin/env bash
# The gateway at work, on one machine: installs what is missing, builds z3gwd, the
# simulated coprocessor (zcb-sim) and the CCU stand-in (ccu-console), then runs the
# three together until the console ends (Ctrl-D or "quit"):
#   - zcb-sim serves the serial port on a pseudo-terminal, with the sample devices, and
#     holds a three-gang switch (00158D0000000301) and a smart plug (00158D0000000201)
#     that join as soon as the gateway opens the network for joining;
#   - z3gwd runs in station mode 0 (the CCU on this host), its log in a file;
#   - ccu-console runs in the foreground as the CCU: it prints what the gateway sends
#     and takes commands ("join" opens the join window, "set 0301 PowerSwitch_2=1"
#     switches gang 2 of the switch, "help").
# The devices can also act by themselves: write zcb-sim commands to its control FIFO
# (named at start), e.g. "press 00158D0000000301 1" or "energy 00158D0000000201 123456".
# Extra arguments go to z3gwd (e.g. `-l 1` for a quieter log). Traffic stays on
# 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build_dir=${Z3GW_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target z3gwd zcb-sim ccu-console

sim=$build_dir/tools/zcb-sim/zcb-sim
console=$build_dir/tools/ccu-console/ccu-console
gateway=$build_dir/src/z3gwd

run=$(mktemp -d /tmp/z3gw-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$run"
}
trap cleanup EXIT

port=$run/ttyZCB
control=$run/zcb-sim.ctl
switch=00158D0000000301
plug=00158D0000000201
# The switch and the plug join when the gateway opens the network for joining (the
# coprocessor is told 3 s after the CCU opened the window), whatever the timing.
"$sim" --link "$port" --control "$control" --config tools/zcb-sim/example-devices.json \
  --join-on-permit "switch3@$switch" --join-on-permit "plug@$plug" </dev/null >"$run/zcb-sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [[ -e $port ]] && break
  sleep 0.1
done
if [[ ! -e $port ]]; then
  echo "the simulated coprocessor did not start:" >&2
  cat "$run/zcb-sim.log" >&2
  exit 1
fi

# The gateway starts a moment after the console has bound the CCU's ports, so that the
# console sees its announcement.
(
  sleep 1
  exec "$gateway" \
    --uart-port "$port" \
    --db "$run/zv_z3gw.db" \
    --device-def tools/device-def/zv_device_def.json \
    --gateway-config "$run/zv_gw_cfg.json" \
    --thingmodel-path "$run/tsl/" \
    -r 0 -l 3 "$@"
) >"$run/z3gwd.log" 2>&1 &
pids+=($!)

cat <<EOF
serial port: simulated coprocessor on $port
z3gwd log:   $run/z3gwd.log   (follow it with: tail -f $run/z3gwd.log)
The gateway announces itself ("thing.topo.add") about a second after it starts.
Commands:
  join                              open the join window: the switch ($switch) and the
                                    plug ($plug) join and are announced
  devices                           the devices the gateway announced
  set 0301 PowerSwitch_2=1          switch gang 2 on; the reply comes when the switch confirms
  get 0301 PowerSwitch_2 PowerSwitch_3
  get 0201 Electric Power           the plug's meter (kWh) and power (W)
  get name sn version, set name=Kitchen, help, quit
The devices act by themselves when told through zcb-sim's control FIFO, e.g.
  echo 'press $switch 1' > $control
  echo 'energy $plug 123456' > $control
EOF
"$console" --log "$run/ccu.jsonl" || true
