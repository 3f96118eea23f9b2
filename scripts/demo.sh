#!/usr/bin/env bash
# The gateway at work, on one machine: installs what is missing, builds z3gwd, the
# simulated coprocessor (zcb-sim) and the CCU stand-in (ccu-console), then runs the
# three together until the console ends (Ctrl-D or "quit"):
#   - zcb-sim serves the serial port on a pseudo-terminal, with the sample devices;
#   - z3gwd runs in station mode 0 (the CCU on this host), its log in a file;
#   - ccu-console runs in the foreground as the CCU: it prints what the gateway sends
#     and takes commands ("join" opens the join window, "get name sn version", "help").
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
"$sim" --link "$port" --config tools/zcb-sim/example-devices.json >"$run/zcb-sim.log" 2>&1 &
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

# ---- DEVICE JOIN STEP: pending -------------------------------------------------------
# zcb-sim is getting a command that makes one of its sample devices join the network.
# Once it exists, it goes here: run in the background, it waits for the join window
# ("<zvsper-dPermitJoinOnReq>" reaching the simulator) and then lets a sample device
# join, so that the console shows the device's "thing.topo.add" after "join". Until then
# the window opens and closes with no device joining.
# ---------------------------------------------------------------------------------------

cat <<EOF
serial port: simulated coprocessor on $port
z3gwd log:   $run/z3gwd.log   (follow it with: tail -f $run/z3gwd.log)
The gateway announces itself ("thing.topo.add") about a second after it starts.
Commands: join (open the join window for 120 s), get name sn version, set name=Kitchen,
help, quit.
EOF
"$console" --log "$run/ccu.jsonl" || true
