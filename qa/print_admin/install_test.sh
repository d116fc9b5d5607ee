#!/bin/bash
# The install rules of the print commands' folder (queue_toggle under all
# its names, links to the one program) and of the print library's folder
# (the SAMBA export helper); and the installed names work.
. "$(dirname "$0")/admin_lib.sh"

CASES=$((CASES + 1))
DESTDIR=$T/root cmake -DCMAKE_INSTALL_PREFIX=/opt/ks -P "$COMMANDS_BINDIR/cmake_install.cmake" > "$T/install.log" 2>&1 ||
  { fail "install: $(tail -5 "$T/install.log")"; finish; exit 1; }
# Installing again over the same tree works (the links are replaced).
CASES=$((CASES + 1))
DESTDIR=$T/root cmake -DCMAKE_INSTALL_PREFIX=/opt/ks -P "$COMMANDS_BINDIR/cmake_install.cmake" > "$T/install.log" 2>&1 ||
  fail "second install: $(tail -5 "$T/install.log")"
BIN=$T/root/opt/ks/bin
[ -x "$BIN/queue_toggle" ] || fail "queue_toggle not installed"
CASES=$((CASES + 1))
DESTDIR=$T/root cmake -DCMAKE_INSTALL_PREFIX=/opt/ks -P "$COMMANDS_BINDIR/../../platform/lumo/cmake_install.cmake" > "$T/install.log" 2>&1 ||
  fail "library folder install: $(tail -5 "$T/install.log")"
[ -x "$BIN/lumo-smb-export" ] || fail "lumo-smb-export not installed"
for name in accept reject enable disable queue_reject queue_enable queue_disable; do
  CASES=$((CASES + 1))
  expect "$name is a link to queue_toggle" "queue_toggle" "$(readlink "$BIN/$name")"
done

# The installed names choose their operations.
export LD_LIBRARY_PATH=$LUMO_LIBDIR${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
start_sched 'printer laser'
for pair in accept=LUMO-Accept-Jobs reject=LUMO-Reject-Jobs enable=Resume-Printer disable=Pause-Printer \
            queue_toggle=LUMO-Accept-Jobs queue_reject=LUMO-Reject-Jobs queue_enable=Resume-Printer \
            queue_disable=Pause-Printer; do
  name=${pair%%=*}
  : > "$T/log"
  CASES=$((CASES + 1))
  "$BIN/$name" laser > "$T/out" 2> "$T/err"
  expect "installed $name: status" 0 $?
  expect "installed $name: request" "REQ ${pair#*=} /admin/ 2.0 @operation printer-uri:uri=ipp://localhost/printers/laser requesting-user-name:name=tester -> successful-ok" "$(reqs)"
done

finish
