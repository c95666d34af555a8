# Sourced by the Xvfb benchmarks, with $cores and $bin set: a private X server on the
# display number it picks itself (DISPLAY set, the server gone at exit), and traced, the
# tracer's own frames a second. `time` gives user, system and real seconds.
TIMEFORMAT='%U %S %R'
fifo="$(mktemp -u)"
mkfifo "$fifo"
taskset -c "$cores" Xvfb -displayfd 4 -screen 0 4000x2300x24 -nolisten tcp 4>"$fifo" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -f "$fifo"' EXIT
read -r display <"$fifo"
export DISPLAY=":$display"
unset WAYLAND_DISPLAY

# The tracer alone: frames a second over as many frames as a window run takes.
traced() {
  local count=3000 t
  t=$( { time taskset -c "$cores" "$bin/lumvex-frames" --count $count --output - >/dev/null; } 2>&1)
  awk -v c=$count -v t="$t" 'BEGIN { split(t, a, " "); printf "%.0f", c / a[3] }'
}
