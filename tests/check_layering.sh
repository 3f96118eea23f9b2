#!/bin/sh
# Fails when a module includes a header of a layer above it. The modules below the
# station reach it, and the Zigbee procedures reach the device manager, only through
# the hooks the start-up wiring installs; a thing model is written with the kit's
# headers and the Zigbee request headers alone.
#
# Usage: check_layering.sh <source dir (src)>
set -u
src=${1:?usage: check_layering.sh <src dir>}
[ -d "$src/zigbee" ] || { echo "no modules under $src"; exit 2; }
status=0

# forbid <folders> <pattern of included paths> [hpp]: every include of a matching
# path in the folders' sources (with hpp: their headers only) is a fault.
forbid()
{
    folders=$1
    pattern=$2
    kinds=${3:-"cpp hpp"}
    for folder in $folders; do
        [ -d "$src/$folder" ] || continue
        files=""
        for kind in $kinds; do
            files="$files $src/$folder/*.$kind"
        done
        # shellcheck disable=SC2086 # the globs expand here
        found=$(grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($pattern)" $files 2>/dev/null)
        if [ -n "$found" ]; then
            echo "$folder/ ($kinds) must not include $pattern:"
            echo "$found"
            status=1
        fi
    done
}

# The station is the top: nothing below includes it. What the modules need of the
# gateway's identity and of its posts lives in identity/, which the station fills.
forbid "runtime records identity zcb zigbee thingmodels devices ccu debug scenes screens" "station/"
forbid "runtime records zcb zigbee thingmodels devices" "identity/"
forbid "identity" "devices/|thingmodels/|scenes/|ccu/|debug/|screens/"
forbid "runtime records zcb zigbee" "devices/"
forbid "runtime records zcb zigbee thingmodels devices" "scenes/|ccu/|debug/|screens/"
forbid "runtime records" "zcb/|zigbee/|thingmodels/"
# Scenes read thing messages as records, not through the CCU link's headers.
forbid "scenes" "ccu/"
# The Zigbee procedures include the thing models' headers: those stay free of the
# device manager's folder too (a model's source may use the database).
forbid "thingmodels" "devices/" "hpp"

# A model file: its own header and the kit (thingmodels/ThingModel*.hpp), the Zigbee
# request headers, the codec's types, the runtime and the records.
allowed='thingmodels/ThingModel[A-Za-z_]*\.hpp|zigbee/(Attributes|PrivateCluster|Binding|ServiceEvents)\.hpp|zcb/|runtime/|records/'
for model in "$src"/thingmodels/ThingModel_*.cpp "$src"/thingmodels/ThingModel_*.hpp; do
    [ -f "$model" ] || continue
    found=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$model" |
        grep -vE "#[[:space:]]*include[[:space:]]*\"($allowed)")
    if [ -n "$found" ]; then
        echo "${model#"$src"/} includes more than the kit and the Zigbee request headers:"
        echo "$found"
        status=1
    fi
done

# The consoles borrow the runtime's nanomsg owners and nothing of the CCU link.
tools="$src/../tools"
for console in "$tools"/*-console "$tools"/console-common; do
    [ -d "$console" ] || continue
    found=$(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"ccu/' "$console"/*.cpp "$console"/*.hpp 2>/dev/null)
    if [ -n "$found" ]; then
        echo "tools/${console##*/} must not include ccu/:"
        echo "$found"
        status=1
    fi
done

[ "$status" -eq 0 ] && echo "layering: every include points down"
exit $status
