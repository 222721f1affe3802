# Shared by the bench scripts that set a player of ours beside gst-play-1.0 (source this file).
# Each run's figures are one line: wall seconds, CPU seconds, peak RSS in KiB.

# Mean wall, mean CPU and the largest peak RSS over the runs given as arguments.
summary() {
  printf '%s\n' "$@" | awk '{w+=$1; c+=$2; if ($3>m) m=$3} END {printf "%.2f %.3f %d\n", w/NR, c/NR, m}'
}

# print_comparison HEADLINE LABEL "OURS SUMMARY" "GST-PLAY SUMMARY"
print_comparison() {
  local headline=$1 label=$2 ow oc om tw tc tm
  read -r ow oc om <<<"$3"
  read -r tw tc tm <<<"$4"
  echo "$headline"
  printf '%-16s %8s %9s %14s\n' "" "wall s" "CPU s" "peak RSS MiB"
  printf '%-16s %8.2f %9.3f %14.1f\n' "$label" "$ow" "$oc" "$(awk -v k="$om" 'BEGIN{print k/1024}')"
  printf '%-16s %8.2f %9.3f %14.1f\n' "gst-play-1.0" "$tw" "$tc" "$(awk -v k="$tm" 'BEGIN{print k/1024}')"
  awk -v l="$label" -v oc="$oc" -v tc="$tc" -v om="$om" -v tm="$tm" 'BEGIN {
    printf "ratio %s/gst-play: CPU %.2f, peak RSS %.2f\n", l, (tc > 0 ? oc / tc : 0), (tm > 0 ? om / tm : 0) }'
}
