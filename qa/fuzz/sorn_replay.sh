#!/bin/bash
# Runs one fuzz_sorn input through the sorn command the way fuzz_sorn runs it:
# the first byte chooses the mode (bit 0 interactive loop, else a program on
# standard input; bit 1 device pngalpha, else nullpage; bit 2 a 17 x 9 page
# from the switches), the rest is the PostScript text.
# usage: sorn_replay.sh SORN INPUT
set -u
sorn=$1 input=$2
mode=$(od -An -tu1 -N1 "$input" | tr -d ' ')
mode=${mode:-0}
args=(-q -dNOPAUSE)
if ((mode & 2)); then args+=(-sDEVICE=pngalpha); else args+=(-sDEVICE=nullpage); fi
args+=(-sOutputFile=-)
if ((mode & 4)); then args+=(-dDEVICEWIDTHPOINTS=17 -dDEVICEHEIGHTPOINTS=9); fi
if ! ((mode & 1)); then args+=(-); fi
tail -c +2 "$input" | "$sorn" "${args[@]}" >/dev/null
