#!/usr/bin/env bash
# Fetches the Debian packages whose recordings the training uses (noise,
# extra speakers, measured rooms; train/DATA.md) and unpacks them into WORK
# without installing them: `apt-get download` + `dpkg -x`.
#
#   train/get_sources.sh WORK            e.g. train/work/sources
#
# WORK/debs holds the .deb files, WORK/root/PACKAGE the unpacked tree of each.
# A package already unpacked is skipped, so a re-run only fetches what is
# missing. A package the archive does not have is named on one line; the
# others go on, and the exit status is 1 at the end.
set -uo pipefail

# Training and validation material (noise, music, speech, rooms).
TRAIN_PACKAGES=(
  0ad-data                 # weather, water, birds, town ambience, foley; voices; music
  ufoai-sound              # city/night ambience, wind, thunder, water, fire, machines; radio/TV speech
  nexuiz-data              # machines, fans, hum, static; tutorial narration and player voices
  openarena-data           # fire, waterfall, drips, wind, fans
  minetest-data            # running water, lava, fire; footsteps, doors
  torcs-data               # car engines, skids, road noise
  bucklespring-data        # keyboard typing
  sonic-pi-samples         # vinyl hiss, 3D printer, glass, percussion
  hyperrogue-music         # instrumental music
  pushover-data            # instrumental music
  trackballs-data          # instrumental music
  festvox-ru               # read Russian sentences, one male speaker
  tuxpaint-stamps-default  # spoken stamp names, about 15 people in 14 languages
  hedgewars-data           # acted voice packs, about 15 voices
  kajongg                  # English and German game calls, 8 voice sets
  gcin-voice               # Mandarin syllables, two voices
  guitarix-common          # measured concert hall response
  jconvolver-config-files  # measured street response
  python3-pyo              # measured medium hall response
)
# Held out, for reports only (never training or checkpoint choice).
HELDOUT_PACKAGES=(
  etw-data                 # stadium crowd: babble-like
  openttd-opensfx          # trains, road vehicles, aircraft, factory
  megaglest-data           # rain, wind, day and night nature ambience; acted voices
  gcompris-qt-data         # world music with singing
  monajat-applet           # solo voice (call to prayer)
)

work=${1:?usage: get_sources.sh WORK}
mkdir -p "$work/debs" "$work/root"
work=$(cd "$work" && pwd)
missing=()
for pkg in "${TRAIN_PACKAGES[@]}" "${HELDOUT_PACKAGES[@]}"; do
  if [ -e "$work/root/$pkg/.unpacked" ]; then
    continue
  fi
  deb=$(ls "$work/debs/${pkg}"_*.deb 2>/dev/null | head -n1)
  if [ -z "$deb" ]; then
    if ! (cd "$work/debs" && apt-get download "$pkg" >/dev/null 2>&1); then
      echo "get_sources: package $pkg is not in the archive (apt-get update?); skipped"
      missing+=("$pkg")
      continue
    fi
    deb=$(ls "$work/debs/${pkg}"_*.deb | head -n1)
  fi
  rm -rf "$work/root/$pkg"
  mkdir -p "$work/root/$pkg"
  if ! dpkg -x "$deb" "$work/root/$pkg"; then
    echo "get_sources: $deb does not unpack; skipped"
    missing+=("$pkg")
    continue
  fi
  dpkg-deb -f "$deb" Version >"$work/root/$pkg/.unpacked"
  echo "get_sources: $pkg $(cat "$work/root/$pkg/.unpacked")"
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "get_sources: missing: ${missing[*]}"
  exit 1
fi
