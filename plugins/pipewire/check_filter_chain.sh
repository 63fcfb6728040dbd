#!/usr/bin/env bash
# Runs the filter-chain configuration beside this script in a private,
# headless PipeWire (its own D-Bus session bus, PipeWire and WirePlumber in a
# scratch runtime directory; no desktop session needed): plays a WAV file
# into a virtual test microphone, records the virtual microphone "voicekit
# noise suppression" and prints what came out. Everything runs at the
# graph's rate, 48 kHz: the filter chain forces none, and the plug-in converts
# inside. <in.wav> is played at its own rate (PipeWire converts it to the
# graph's), the recording is made at 48 kHz.
#
#   plugins/pipewire/check_filter_chain.sh <prefix> <in.wav> <out.wav>
#
# <prefix> is where voicekit is installed (cmake --install), so that
# <prefix>/lib/ladspa/voicekit.so exists. Needs pipewire, pipewire-bin,
# wireplumber, dbus (Debian packages). Stops only the processes it started.
set -euo pipefail
if [[ $# -ne 3 ]]; then
  echo "usage: $0 <prefix> <in.wav> <out.wav>" >&2
  exit 2
fi
prefix=$(cd "$1" && pwd)
input=$2
output=$3
plugin="$prefix/lib/ladspa/voicekit.so"
[[ -f $plugin ]] || { echo "check_filter_chain: no $plugin" >&2; exit 1; }

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$scratch/run" XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d"
sed "s|@VOX_LADSPA_PLUGIN@|$plugin|" "$(dirname "$0")/voicekit-noise-suppression.conf" \
  > "$XDG_CONFIG_HOME/pipewire/pipewire.conf.d/voicekit-noise-suppression.conf"

export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
pids+=("$(dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --fork --print-pid)")
pipewire >"$scratch/pipewire.log" 2>&1 </dev/null &
pids+=("$!")
sleep 1
wireplumber >"$scratch/wireplumber.log" 2>&1 </dev/null &
pids+=("$!")
sleep 2

# A virtual source stands in for the microphone; WirePlumber links the
# filter's capture side to it.
pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=voicekit_test_mic
  media.class=Audio/Source/Virtual audio.position=[MONO] audio.rate=48000 object.linger=true }' >/dev/null
sleep 2
pw-cli ls Node | grep -F 'node.description = "voicekit noise suppression"' >/dev/null ||
  { echo "check_filter_chain: no node \"voicekit noise suppression\"" >&2; cat "$scratch/pipewire.log" >&2; exit 1; }

pw-record --target voicekit_noise_suppression --rate 48000 --channels 1 --format s16 "$output" &
recorder=$!
pids+=("$recorder")
sleep 1
pw-play -P '{ node.autoconnect = false }' --channels 1 "$input" &
player=$!
pids+=("$player")
sleep 1
pw-link pw-play:output_MONO voicekit_test_mic:input_MONO
wait "$player"
sleep 1
kill -INT "$recorder"
wait "$recorder" || true
pw-link -l
echo "check_filter_chain: recorded $output from the virtual microphone \"voicekit noise suppression\""
