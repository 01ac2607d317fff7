#!/usr/bin/env bash
# Proves that CI passes on a machine with nothing installed by hand: makes a
# minimal Debian 12 root, adds only git, clones this repository's committed
# HEAD into it and runs `bash .ci/run` there, as CI does. Run as root.
#
#   tools/fresh-root.sh [--demo] [--runs N] [--dir DIR] [--keep] [--mirror URL]
#
#   --demo       run `./velnor demo` instead of CI, as a new user would, and
#                report the seconds from `git clone` to the first readout
#                line and the megabytes of packages the demo installed
#   --runs N     repeat N times, each on a new root (default 1)
#   --dir DIR    where the roots go (default /var/tmp/velnor-fresh-root)
#   --keep       leave the last root in place for a look inside
#   --mirror URL the Debian archive to bootstrap from (default: the one this
#                machine's apt uses)
#
# Each run's log is DIR/run-K.log; the last lines say how each run ended and
# how long it took. Exit status 0 when every run passed.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
RUNS=1
DIR=/var/tmp/velnor-fresh-root
KEEP=0
DEMO=0
MIRROR=""
SUITE=bookworm

while [ $# -gt 0 ]; do
    case $1 in
        --runs) RUNS=$2; shift 2 ;;
        --dir) DIR=$2; shift 2 ;;
        --keep) KEEP=1; shift ;;
        --demo) DEMO=1; shift ;;
        --mirror) MIRROR=$2; shift 2 ;;
        -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "fresh-root: unknown option $1" >&2; exit 2 ;;
    esac
done
[ "$(id -u)" = 0 ] || { echo "fresh-root: run as root (debootstrap and chroot need it)" >&2; exit 2; }

log() { printf '==> %s\n' "$*" >&2; }

# The archive this machine already reaches, read from its apt configuration.
host_mirror() {
    local uri
    uri=$(grep -hE '^\s*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '{print $2}' |
          grep -v -- '-security' | head -n1 || true)
    [ -n "$uri" ] || uri=$(grep -hE '^\s*deb\s' /etc/apt/sources.list 2>/dev/null | awk '{print $2}' |
                           grep -v -- '-security' | head -n1 || true)
    echo "$uri"
}
[ -n "$MIRROR" ] || MIRROR=$(host_mirror)
[ -n "$MIRROR" ] || { echo "fresh-root: no Debian mirror found in /etc/apt; pass --mirror" >&2; exit 2; }

if ! command -v debootstrap >/dev/null; then
    log "installing debootstrap"
    DEBIAN_FRONTEND=noninteractive apt-get install -y debootstrap
fi

ROOT=""
mounted=()
unmount_all() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R -l "${mounted[$i]}" 2>/dev/null || true; done
    mounted=()
}
# Never delete a root while anything of the host is still mounted inside it.
remove_root() {
    [ -n "$ROOT" ] && [ -d "$ROOT" ] || return 0
    unmount_all
    if findmnt -rn -o TARGET | grep -q "^$ROOT/"; then
        log "something is still mounted under $ROOT: left in place"
        return 0
    fi
    rm -rf --one-file-system "$ROOT"
}
trap 'unmount_all' EXIT

# Host trees come in as slaves, so nothing mounted below them in the root
# reaches the host's own /dev or /sys.
mount_into() {  # mount_into TYPE|bind|rbind SOURCE TARGET
    mkdir -p "$3"
    case $1 in
        bind) mount --bind "$2" "$3" ;;
        rbind) mount --rbind "$2" "$3"; mount --make-rslave "$3" ;;
        *) mount -t "$1" "$2" "$3" ;;
    esac
    mounted+=("$3")
}

# The commit under test, as a bare bundle: the root clones from it with its
# own git, and nothing of this working tree leaks in.
mkdir -p "$DIR"
HEAD_REV=$(git -C "$REPO" rev-parse HEAD)
git -C "$REPO" bundle create "$DIR/velnor.bundle" HEAD >/dev/null 2>&1

# The user's first run: from the clone to the first readout line, with each
# line of the demo's output stamped, and what its setup installed (dpkg's
# installed sizes, before and after).
DEMO_SCRIPT='
installed_kb() { dpkg-query -W -f="\${Installed-Size}\n" | awk "{s += \$1} END {print s}"; }
before=$(installed_kb)
start=$(date +%s%N)
git clone -q /mnt/velnor.bundle /root/velnor && cd /root/velnor && git checkout -q "$1" || exit 1
./velnor demo --no-window 2>&1 | while IFS= read -r line; do
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    printf "%6d.%d %s\n" $((ms / 1000)) $((ms % 1000 / 100)) "$line"
done
rc=${PIPESTATUS[0]}
echo "demo installed $(( ($(installed_kb) - before) / 1024 )) MB of packages; the largest (kB):"
dpkg-query -W -f="\${Installed-Size} \${Package}\n" | sort -rn | head -n 20
exit $rc
'

# Seconds to the first readout line, from a demo run's stamped log.
first_readout() { awk '$2 ~ /^t=/ {print $1; exit}' "$1"; }

one_run() {
    local k=$1 runlog="$DIR/run-$1.log" start end status
    ROOT="$DIR/root-$k"
    remove_root
    start=$(date +%s)
    (
        set -e
        trap unmount_all EXIT
        echo "fresh root $k: $SUITE minbase from $MIRROR, commit $HEAD_REV"
        debootstrap --variant=minbase "$SUITE" "$ROOT" "$MIRROR"
        cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
        mount_into proc proc "$ROOT/proc"
        mount_into rbind /sys "$ROOT/sys"
        mount_into rbind /dev "$ROOT/dev"
        mount_into bind "$DIR" "$ROOT/mnt"
        in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root "$@"; }
        in_root DEBIAN_FRONTEND=noninteractive bash -c 'apt-get update -q && apt-get install -y -q git'
        echo "setup of the root took $(($(date +%s) - start)) s"
        if [ "$DEMO" = 1 ]; then
            in_root bash -c "$DEMO_SCRIPT" demo "$HEAD_REV" </dev/null
        else
            in_root bash -c 'git clone -q /mnt/velnor.bundle /root/velnor && cd /root/velnor &&
                             git checkout -q '"$HEAD_REV"' && CI=true bash .ci/run </dev/null'
        fi
    ) >"$runlog" 2>&1
    status=$?
    end=$(date +%s)
    echo "run $k: exit $status after $((end - start)) s (log: $runlog); last lines:"
    [ "$DEMO" = 0 ] || echo "    first readout line $(first_readout "$runlog") s after git clone"
    tail -n 3 "$runlog" | sed 's/^/    /'
    return $status
}

failures=0
for k in $(seq 1 "$RUNS"); do
    log "run $k of $RUNS"
    set +e
    one_run "$k"
    [ $? -eq 0 ] || failures=$((failures + 1))
    set -e
    [ "$KEEP" = 1 ] && [ "$k" = "$RUNS" ] || remove_root
done
rm -f "$DIR/velnor.bundle"
echo "fresh-root: $((RUNS - failures)) of $RUNS runs passed"
[ $failures -eq 0 ]
