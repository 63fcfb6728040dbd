#!/usr/bin/env bash
# A package installed after the first configure is found by the next one:
# the tree is configured with LV2's development files hidden from pkg-config
# (as on a machine where demo.sh configured before scripts/setup.sh had
# installed lv2-dev), then again with them visible. The plug-ins must be left
# out the first time, with their stand-in test saying why, and built the
# second time, in the same build folder. Configure only; nothing is built.
#
#   redetect_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
src=$1 scratch=$2
source "$src/tests/support/missing_package.sh"
pkg-config --exists lv2 || missing_package "LV2's development files are not installed (lv2-dev)"

rm -rf "$scratch"
mkdir -p "$scratch/pkgconfig"
# Every .pc file pkg-config sees, but lv2.pc.
IFS=: read -r -a pc_dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${pc_dirs[@]}"; do
  for pc in "$dir"/*.pc; do
    [[ -e $pc && $(basename "$pc") != lv2.pc && ! -e $scratch/pkgconfig/$(basename "$pc") ]] &&
      ln -s "$pc" "$scratch/pkgconfig/"
  done
done

build=$scratch/build
configure() {
  cmake -S "$src" -B "$build" -DVOX_BUILD_BENCH=OFF >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log"; echo "FAIL: configure failed"; exit 1; }
}
plugins_configured() { [[ -f $build/plugins/Makefile || -f $build/plugins/build.ninja ]]; }
has_stand_in() { [[ $(ctest --test-dir "$build" -N -R '^plugin_tests$') == *plugin_tests* ]]; }

PKG_CONFIG_LIBDIR=$scratch/pkgconfig configure
if plugins_configured; then
  echo "FAIL: with lv2.pc hidden the plug-ins were configured"
  exit 1
fi
grep -q "plug-ins: not built, missing lv2-dev" "$scratch/configure.log" ||
  { cat "$scratch/configure.log"; echo "FAIL: no message naming lv2-dev"; exit 1; }
has_stand_in || { echo "FAIL: no stand-in test for the plug-ins' tests"; exit 1; }

configure
if ! plugins_configured; then
  grep -i "plug" "$scratch/configure.log" || true
  echo "FAIL: lv2.pc visible again, but the plug-ins are still left out (a cached result of the first configure)"
  exit 1
fi
if has_stand_in; then
  echo "FAIL: the plug-ins' stand-in test is still there"
  exit 1
fi
echo "the plug-ins: left out with lv2.pc hidden, configured once it was visible"
rm -rf "$scratch"
