#!/bin/sh
# Runs one program of the Windows build for ctest: wine-run.sh COMMAND...
#
# The program writes into a file, which is shown as it grows, not into
# ctest's pipe: a Windows process that the program starts and that outlives
# it (Wine's services or desktop, started on demand) keeps the Unix
# descriptors it inherited, and ctest waits for every holder of its pipe, so
# a test that had passed ran into its time limit. Exit status: the program's.
out=$(mktemp "${TMPDIR:-/tmp}/vtkm-wine-run.XXXXXX") || exit 125
trap 'rm -f "$out"' EXIT
# A command started in the background reads /dev/null unless given its input.
exec 3<&0
"$@" <&3 >"$out" 2>&1 3<&- &
program=$!
exec 3<&-
# Ends within a tenth of a second of the program, with all it wrote.
tail -n +1 -s 0.1 -f --pid="$program" "$out" &
viewer=$!
status=0
wait "$program" || status=$?
wait "$viewer" || true
exit "$status"
