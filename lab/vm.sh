# What the lab's scripts share (sourced, not run): starting a VM, waiting for
# it, giving it commands, and stopping only the emulators the script started.
#
# Each VM boots the image's kernel with the root image read-only underneath
# (snapshot=on: the image is never written) and the run folder $RUN shared in
# as /host (virtio 9p). Its first process (guest/kinit) runs every
# $RUN/vm/NAME/cmd/ID.sh that appears and leaves out/ID.out and out/ID.rc.
# Needs: IMG, RUN, VCPUS, MEM; sets QEMU_PID. LAB_ARCH (amd64, arm64 or
# armhf) is the machine booted: an ARM one is qemu's "virt" board with a
# Cortex-A53 (arm64) or Cortex-A7 (armhf), always under emulation.

LAB_ARCH=${LAB_ARCH:-amd64}
PYTHON=${PYTHON:-python3}

# KVM where /dev/kvm is backed by the processor's own virtualisation;
# qemu's software emulation otherwise. A nested, paravirtual /dev/kvm
# (kvm_pvm) runs a stock kernel far slower than the emulation does.
lab_accel() {
  if [ -w /dev/kvm ] && { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; }; then
    echo kvm
  else
    echo tcg
  fi
}
# board_cpu ARCH: the oldest processor that ARCH's build is meant for, as
# tools/boards names it: the emulated machine has that one.
board_cpu() {
  awk -v arch="$1" '$1 == arch { print $3 }' "$(dirname "${BASH_SOURCE[0]}")/../tools/boards"
}

# use_arch ARCH: the machine that the next boot starts, from the image in
# IMG (amd64) or IMG_ARM64, IMG_ARMHF (these default to IMG); VM_CC is the
# C compiler of the lab's helpers (static) for that machine.
use_arch() {
  case $1 in
    amd64)
      QEMU=qemu-system-x86_64 console=ttyS0 boot_img=$IMG VM_CC=gcc
      ACCEL=${LAB_ACCEL:-$(lab_accel)}
      case $ACCEL in
        kvm) accel_args=(-enable-kvm -cpu host) ;;
        tcg) accel_args=(-accel tcg,thread=multi -cpu max) ;;
        *) echo "ACCEL is kvm or tcg" >&2; exit 2 ;;
      esac
      ;;
    arm64)
      QEMU=qemu-system-aarch64 console=ttyAMA0 boot_img=${IMG_ARM64:-$IMG} ACCEL=tcg
      VM_CC=aarch64-linux-gnu-gcc
      accel_args=(-M virt -accel tcg,thread=multi -cpu "$(board_cpu arm64)")
      ;;
    armhf)
      # highmem=off: the 32-bit kernel without LPAE reaches no device above 4 GiB
      QEMU=qemu-system-arm console=ttyAMA0 boot_img=${IMG_ARMHF:-$IMG} ACCEL=tcg
      VM_CC=arm-linux-gnueabihf-gcc
      accel_args=(-M virt,highmem=off -accel tcg,thread=multi -cpu "$(board_cpu armhf)")
      ;;
    *) echo "LAB_ARCH is amd64, arm64 or armhf" >&2; exit 2 ;;
  esac
  # The unpacked kernel boots through its PVH entry, skipping the decompressor.
  KERNEL=$boot_img/vmlinux
  [ -e "$KERNEL" ] || KERNEL=$boot_img/vmlinuz
}
LAB_ACCEL=${ACCEL:-}
use_arch "$LAB_ARCH"

now() { date +%s.%N; }

# boot NAME APPEND QEMU-ARGS...: starts the VM in the background.
# no_timer_check: the kernel's check of the timer interrupt route can stall
# for minutes on an emulated machine that the host runs slowly.
boot() {
  local name=$1 append=$2
  shift 2
  rm -rf "$RUN/vm/$name"
  mkdir -p "$RUN/vm/$name"
  now >"$RUN/vm/$name.start"
  "$QEMU" -name "$name" "${accel_args[@]}" -smp "$VCPUS" -m "$MEM" -nographic -no-reboot \
    -kernel "$KERNEL" -initrd "$boot_img/initrd.img" \
    -append "console=$console root=/dev/vda rw init=/usr/local/sbin/kinit quiet panic=-1 no_timer_check lab.name=$name $append" \
    -drive "file=$boot_img/root.img,if=virtio,format=raw,snapshot=on,cache=unsafe" \
    -virtfs "local,path=$RUN,mount_tag=host,security_model=none,id=host" \
    "$@" </dev/null >"$RUN/$name.console" 2>&1 &
  QEMU_PID=$!
  echo "$name $QEMU_PID" >>"$RUN/qemu.pids"
}

# wait_boot NAME TIMEOUT: prints the seconds from the start to the agent.
wait_boot() {
  local end=$(($(date +%s) + $2))
  while [ ! -e "$RUN/vm/$1/booted" ]; do
    if [ "$(date +%s)" -ge "$end" ]; then
      echo "$1 did not boot; its console:" >&2
      tail -20 "$RUN/$1.console" >&2
      return 1
    fi
    sleep 0.05
  done
  awk -v a="$(cat "$RUN/vm/$1.start")" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'
}

# boot_wait NAME TIMEOUT APPEND QEMU-ARGS...: boot and wait_boot, and once
# more if the boot hangs (it is the emulator that hung, not what is tested).
boot_wait() {
  local name=$1 timeout=$2 try
  shift 2
  for try in 1 2; do
    boot "$name" "$@"
    wait_boot "$name" "$timeout" >/dev/null && return 0
    kill -9 "$QEMU_PID" 2>/dev/null
    wait "$QEMU_PID" 2>/dev/null
    echo "$name: the boot hung; booting again" >&2
  done
  return 1
}

# vm_send NAME COMMAND...: queues a command; its id is left in LAST_ID.
command_count=0
vm_send() {
  local name=$1
  shift
  command_count=$((command_count + 1))
  LAST_ID=$(printf '%06d' "$command_count")
  local dir=$RUN/vm/$name/cmd
  printf '%s\n' "$*" >"$dir/$LAST_ID.tmp" && mv "$dir/$LAST_ID.tmp" "$dir/$LAST_ID.sh"
}

# vm_wait NAME ID TIMEOUT: prints the command's output, returns its status.
vm_wait() {
  local out=$RUN/vm/$1/out end=$(($(date +%s) + $3))
  while [ ! -e "$out/$2.rc" ]; do
    if [ "$(date +%s)" -ge "$end" ]; then
      echo "timeout: $1 command $2" >&2
      return 124
    fi
    sleep 0.1
  done
  cat "$out/$2.out"
  return "$(cat "$out/$2.rc")"
}

vm_exec() {
  local name=$1 timeout=$2
  shift 2
  vm_send "$name" "$@"
  vm_wait "$name" "$LAST_ID" "$timeout"
}

# stop_vm NAME PID: a clean power-off, then the emulator killed if it lingers.
stop_vm() {
  local i
  vm_send "$1" "sync; echo o > /proc/sysrq-trigger"
  for i in $(seq 100); do
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$2" 2>/dev/null
  wait "$2" 2>/dev/null
}

# The emulators this script started, by PID, and only while the PID is still
# that VM's (not a number the system handed out again).
stop_all_vms() {
  local name pid
  [ -e "$RUN/qemu.pids" ] || return 0
  while read -r name pid; do
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "-name $name "; then
      kill -9 "$pid" 2>/dev/null
    fi
  done <"$RUN/qemu.pids"
}
