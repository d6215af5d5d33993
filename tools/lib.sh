# Shell functions that the release scripts share (sourced, never run):
# the version, the clean copy of the tree, the emulator of each board, and
# the check that a program logs the user of node 3.
#
# Needs $repo: the top of the tree.

# kestrin_version: the version of the newest entry in debian/changelog.
kestrin_version() {
  sed -n '1s/^kestrin (\([^)]*\)).*/\1/p' "$repo/debian/changelog"
}

# copy_tree DIR: the files git knows, as they are now, in DIR.
copy_tree() {
  mkdir -p "$1"
  (cd "$repo" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$1"
}

# board_field ARCH FIELD: a field of ARCH's line in tools/boards (2: the
# qemu-user program, 3: the processor); nothing for an architecture not there.
board_field() {
  awk -v arch="$1" -v field="$2" '$1 == arch { print $field }' "$repo/tools/boards"
}

# board_runner ARCH: the qemu-user command that runs ARCH's programs on the
# oldest processor ARCH is meant for; nothing for the machine's own
# architecture. Fails for an architecture with no line in tools/boards.
board_runner() {
  [ "$1" != "$(dpkg --print-architecture 2>/dev/null || echo amd64)" ] || return 0
  local qemu cpu
  qemu=$(board_field "$1" 2)
  cpu=$(board_field "$1" 3)
  [ -n "$qemu" ] || { echo "no emulator known for $1 (tools/boards)" >&2; return 1; }
  echo "$qemu -cpu $cpu"
}

# logs_node_3 DIR SAMPLE COMMAND...: the package's own test
# (debian/tests/log-node) in the empty directory DIR, with COMMAND as
# `kestrin` and SAMPLE as the sample message file: the settings lines, the
# result line and the 53-byte log line of node 3, status 0. The program runs
# in DIR (which may hold the program itself, for a COMMAND that chroots there).
logs_node_3() {
  local dir=$1 sample=$2 bin
  shift 2
  bin=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-bin.XXXXXX")
  {
    printf '#!/usr/bin/env bash\nexec'
    printf ' %q' "$@"
    printf ' "$@"\n'
  } >"$bin/kestrin"
  chmod 755 "$bin/kestrin"
  local status=0
  PATH="$bin:$PATH" AUTOPKGTEST_TMP=$dir KESTRIN_SAMPLE=$sample sh "$repo/debian/tests/log-node" || status=$?
  rm -rf "$bin"
  return "$status"
}
