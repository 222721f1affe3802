#!/usr/bin/env bash
# Includes point down only: app → platform → player → audio → kugou → storage → log → runtime, util.
# Prints every include of ours that climbs (or crosses between kugou and audio) and fails on any.
# platform/ may include audio/ for the ports it implements; GTK, WebKit and GIO stay out of the
# rooms below platform/ (GStreamer stays inside audio/gstreamer/).
set -uo pipefail
src=${1:?usage: check_includes.sh <src dir>}
declare -A allowed=(
  [util]="util runtime"
  [runtime]="runtime util"
  [log]="log runtime util"
  [storage]="storage log runtime util"
  [kugou]="kugou storage log runtime util"
  [audio]="audio storage log runtime util"
  [player]="player audio kugou storage log runtime util"
  [platform]="platform audio log runtime util"
  [ui_assets]="ui_assets"
)
bad=0
for room in "${!allowed[@]}"; do
  [ -d "$src/$room" ] || continue
  while IFS= read -r hit; do
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"${hit#*:*:}")
    if [[ " ${allowed[$room]} " != *" $target "* ]]; then
      echo "climbs: ${hit#$src/}"
      bad=1
    fi
  done < <(grep -rnE '^\s*#\s*include "[a-z_]+/' "$src/$room" --include='*.h' --include='*.cpp')
done
for room in storage kugou audio player; do
  [ -d "$src/$room" ] || continue
  while IFS= read -r hit; do
    case "$hit" in "$src/audio/gstreamer/"*) [[ "$hit" == *'<gst/'* ]] && continue ;; esac
    echo "toolkit below platform/: ${hit#$src/}"
    bad=1
  done < <(grep -rnE '^\s*#\s*include <(gtk|gdk|webkit2|gio|gst)/' "$src/$room" --include='*.h' --include='*.cpp')
done
[ "$bad" = 0 ] && echo "includes point down"
exit $bad
