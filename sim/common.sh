# shellcheck shell=bash disable=SC2034
# Settings shared by start, stop and check (sourced, not run).
#
#   CORVANE_SIM_ADDR          loopback address the BMC listens on, RMCP and console
#                             alike (default 127.0.0.1; sim/fleet uses 127.0.0.2 and up)
#   CORVANE_SIM_PORT          UDP port of RMCP/RMCP+ on that address (default 623, the
#                             port ipmitool uses when it is given no -p, as by corvane)
#   CORVANE_SIM_CONSOLE_PORT  TCP port of the emulator console on that address (default 9623)
#   CORVANE_SIM_DELAY_MS      a slow BMC: every packet waits this long before it is
#                             handled (default 0)
#   CORVANE_SIM_PREBUILT      a directory holding corvane_bmc.so and rmcpplus_shim.so
#                             built by an earlier start, so that many BMCs start fast
#   CORVANE_SIM_USER          BMC user (default admin)
#   CORVANE_SIM_PASSWORD      its password (default corvane-demo, a demo value that
#                             the demo configuration uses as well)
#   CORVANE_SIM_RUN           run directory: generated config, state, log
#                             (default /run/corvane-sim, or /tmp/corvane-sim when
#                             /run is not writable)
#   CORVANE_SIM_PIDFILE       PID file (default $CORVANE_SIM_RUN/ipmi_sim.pid)
#   CORVANE_SIM_SENSORS       sensor set: default (sensors.tbl, Supermicro-style
#                             names), vendor (sensors-vendor.tbl, Dell/HPE/
#                             Lenovo-style names) or odd (sensors-odd.tbl,
#                             unusual conversion factors and record shapes)

SIM_DIR=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
SIM_ADDR=${CORVANE_SIM_ADDR:-127.0.0.1}
SIM_PORT=${CORVANE_SIM_PORT:-623}
SIM_DELAY_MS=${CORVANE_SIM_DELAY_MS:-0}
SIM_PREBUILT=${CORVANE_SIM_PREBUILT:-}
SIM_CONSOLE_PORT=${CORVANE_SIM_CONSOLE_PORT:-9623}
SIM_USER=${CORVANE_SIM_USER:-admin}
SIM_PASSWORD=${CORVANE_SIM_PASSWORD:-corvane-demo}
if [ -n "${CORVANE_SIM_RUN:-}" ]; then
    SIM_RUN=$CORVANE_SIM_RUN
elif [ -w /run ]; then
    SIM_RUN=/run/corvane-sim
else
    SIM_RUN=/tmp/corvane-sim
fi
SIM_PIDFILE=${CORVANE_SIM_PIDFILE:-$SIM_RUN/ipmi_sim.pid}
SIM_SENSORS=${CORVANE_SIM_SENSORS:-default}

sim_die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# The PID is a live process (not a zombie) whose program is ipmi_sim.
sim_is_ours() {
    local pid=$1
    [[ $pid =~ ^[0-9]+$ ]] || return 1
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = ipmi_sim ] || return 1
    ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null
}

# The PID recorded in the PID file, if that process is still our ipmi_sim.
sim_running_pid() {
    local pid
    [ -f "$SIM_PIDFILE" ] || return 1
    pid=$(head -n1 "$SIM_PIDFILE" 2>/dev/null)
    sim_is_ours "$pid" || return 1
    echo "$pid"
}

# ipmitool against the simulator as corvane runs it (no -p on the standard
# port, no -C). Run it as: IPMI_PASSWORD=$SIM_PASSWORD "${SIM_IPMITOOL[@]}" <words>
# so that the password goes through the environment only.
SIM_IPMITOOL=(ipmitool -I lanplus -H "$SIM_ADDR")
[ "$SIM_PORT" = 623 ] || SIM_IPMITOOL+=(-p "$SIM_PORT")
SIM_IPMITOOL+=(-U "$SIM_USER" -E)
