# shellcheck shell=bash disable=SC2154
# The fixtures and the setups of the differential corpus (sourced by
# tools/differential, never run).
#
# make_fixtures DIR makes every fixture file once, in DIR, from the sample
# message file, the fuzz corpus and a few lines of printf, so that both
# programs' directories get the same bytes. A setup is a function setup_NAME
# that fills the current directory (the case's directory) from "$fix"; a
# case names one or more of them, or msg:FIXTURE and log:FIXTURE, which copy
# a fixture to the default message file and log. Setups use relative names
# only: the directory is prepared under one name and run under another.

# A log line of an earlier run, for the user of node N of the sample.
old_line() {
  local names=("SYSOP" "Ada Lovelace" "Charles Babbage" "Alan Turing" "Grace Hopper"
    "John von Neumann" "Edsger Dijkstra" "Donald Knuth" "Barbara Liskov" "Ken Thompson")
  printf '%-31s 23:59:59 12-31-1999\r\n' "${names[$1]}"
}

# rep N TEXT: TEXT N times (for long arguments in the cases).
rep() {
  local i out=
  for ((i = 0; i < $1; i++)); do out+=$2; done
  printf '%s' "$out"
}

make_fixtures() {
  local f=$1 n
  mkdir -p "$f"
  cp "$repo/examples/messages" "$f/ten"
  head -c 383 "$f/ten" >"$f/short"                # one character short of node 2
  head -c 1152 "$f/ten" >"$f/nine"                # nodes 0 to 8
  { head -c 100 "$f/ten"; printf '\032'; tail -c +102 "$f/ten"; } >"$f/eof100"
  { head -c 600 "$f/ten"; printf '\032'; tail -c +602 "$f/ten"; } >"$f/eof600"
  printf 'SYSOP\r\nAda Lovelace\r\nAlan Turing\r\n' >"$f/text"
  # Node 1's name holds CR, LF and a zero byte; node 2's every high byte.
  { printf '%-128s' ''; printf 'Ann\rBob\nCid\0Dan%-113s' ''
    printf '\x81\xb0\x01\x07\x1b[2J\xff\xe1\xdb%-117s' ''; } >"$f/ctrl"
  { printf '%-128s' ''; printf '%-128s' ''; } >"$f/blanks"
  for n in "$repo"/fuzz/corpus/message_file_fuzzer/*; do cp "$n" "$f/fz_${n##*/}"; done

  : >"$f/empty"
  : >"$f/lines"
  for n in 1 2 3; do old_line "$n" >>"$f/lines"; done
  : >"$f/page"                                    # 77 lines: 4081 bytes
  for ((n = 0; n < 77; n++)); do old_line $((n % 10)) >>"$f/page"; done
  { cat "$f/page"; old_line 4 | head -c 15; } >"$f/torn4096"
  { cat "$f/page" "$f/page"; old_line 4 | head -c 30; } >"$f/torn8192"
  { cat "$f/page"; old_line 4 | head -c 15; head -c 38 /dev/zero; } >"$f/tornzeros"
  { cat "$f/page"; old_line 4 | head -c 14; } >"$f/offpage"
  { cat "$f/lines"; head -c 53 /dev/zero; } >"$f/zeroslot"
  { cat "$f/lines"; head -c 106 /dev/zero; } >"$f/zeros106"
  head -c 53 /dev/zero >"$f/zeros53"
  { printf 'xxx\r\n'; cat "$f/page" "$f/page"; printf 'sysop: rotated on monday\n'; } >"$f/note"
  printf '\032' >"$f/eofonly"
  { rep 10 A; printf '\032'; } >"$f/eoflast"
  { rep 150 A; printf '\032'; rep 70 B; } >"$f/eofmid"
  { rep 10 X; printf '\032'; rep 199 Y; } >"$f/eoffar"
  { rep 10 X; printf '\032'; rep 10 Y; printf '\032'; } >"$f/eoftwo"
  # A tar archive: a header, the file, and zero blocks to 10240 bytes.
  mkdir -p "$f/tar"
  printf 'first line\r\nlast line of a DOS text file\r\n' >"$f/tar/readme.txt"
  tar --format=ustar --mtime=@0 --owner=0 --group=0 --numeric-owner --mode=644 \
    -cf "$f/tar.tar" -C "$f/tar" readme.txt
}

# The message file in other shapes and places.
setup_upper() { cp "$fix/ten" MESSAGES; }
setup_mixed() { cp "$fix/ten" Messages; cp "$fix/nine" messageS; }
setup_msg_dir() { mkdir messages; }
setup_msg_unreadable() { cp "$fix/ten" messages; chmod 000 messages; }
setup_msg_fifo() { mkfifo messages; }
setup_msg_dangling() { ln -s nowhere messages; }
setup_msg_loop() { ln -s loop messages; ln -s messages loop; }
setup_msg_link() { cp "$fix/ten" nodes.dat; ln -s nodes.dat messages; }
setup_none() { :; }

# Names to reach: 8.3 forms, folders, host names with no 8.3 form.
setup_names() {
  cp "$fix/ten" nodes.dat
  mkdir -p sub bbs
  cp "$fix/nine" sub/NODES.DAT
  cp "$fix/ctrl" bbs/NODES.DAT
  cp "$fix/text" longfilename
  cp "$fix/ten" nodes.data
  cp "$fix/nine" .nodes
  cp "$fix/lines" bbs-logins.log
  cp "$fix/ten" PRN
  cp "$fix/text" aux
}
setup_logtxt_dir() { mkdir log.txt; }
setup_work_dir() { mkdir -p work; cp "$fix/ten" work/x.y; }

# The log as other runs and programs left it.
setup_log_upper() { cp "$fix/lines" MYLOG.TXT; }
setup_log_readonly() { cp "$fix/lines" mylog.txt; chmod 444 mylog.txt; }
setup_log_dir() { mkdir mylog.txt; }
setup_log_fifo() { mkfifo mylog.txt; }
setup_log_dangling() { ln -s gone.txt mylog.txt; }
setup_log_link() { cp "$fix/lines" real.log; ln -s real.log mylog.txt; }
# Last in a case's list: the directory itself may then not be written.
setup_dir_readonly() { chmod 555 .; }

# Folders for the drive variables (as the drive tests lay them out).
setup_drives() {
  mkdir -p srv/bbs/node2 srv/bbs/work a/sub d z bbs/x/sub elsewhere/deep
  cp "$fix/ten" srv/bbs/nodes.dat
  printf '%-128s' 'Outer' >srv/bbs/messages
  printf '%-128s' 'Inner' >srv/bbs/node2/messages
  printf '%-128s' 'In A' >a/msg
  printf '%-128s' 'In A SUB' >a/sub/msg
  printf '%-128s' 'In D' >d/msg
  printf '%-128s' 'In Z' >z/msg
  printf '%-128s' 'X SUB' >bbs/x/sub/messages
  ln -s a link
}
