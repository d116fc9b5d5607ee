# log_file_sender end to end: the file's packages in the sink, information
# message, deletion, failures.
. "$(dirname "$0")/lib.sh"
SENDER=$BIN/log_file_sender
export DLT_SINK_FILE=$T/sink.dlt

# Kinds of the messages in the sink ("FLST FLDA ..."), by their first argument.
kinds() {
  payloads "$DLT_SINK_FILE" | awk '{print $1}' | paste -sd' ' -
}

head -c 2500 /dev/urandom >"$T/data.bin"
expect_status "transfer" 0 "$SENDER" "$T/data.bin"
expect_eq "transfer messages" "FLST FLDA FLDA FLDA FLFI" "$(kinds)"
expect_eq "transfer ids" "FLTR FLTR info" "$(ids "$DLT_SINK_FILE" | sort -u)"
[ -e "$T/data.bin" ] || fail "file deleted without -d"
# The raw arguments of the packages, put together, are the file.
"$BIN/log_store_tool" -a "$DLT_SINK_FILE" | grep ' \[FLDA ' |
  sed -e 's/^.*\[FLDA [0-9]* [0-9]* //' -e 's/ FLDA\]$//' | tr -d ' \n' >"$T/hex"
expect_eq "packages carry the file" "$(od -An -v -tx1 "$T/data.bin" | tr -d ' \n')" "$(cat "$T/hex")"
expect_eq "FLST names file and size" "FLST $T/data.bin 2500 3 1024" \
  "$(payloads "$DLT_SINK_FILE" | head -1 | awk '{print $1, $3, $4, $(NF-2), $(NF-1)}')"
rm -f "$DLT_SINK_FILE"

printf 'abc\n' >"$T/small.txt"
expect_status "-i -d -a -c" 0 "$SENDER" -i -d -a APPX -c CTXY "$T/small.txt"
expect_eq "info first, then the transfer" "FLIF FLST FLDA FLFI" "$(kinds)"
expect_eq "ids from options" "APPX CTXY info" "$(ids "$DLT_SINK_FILE" | sort -u)"
expect_eq "info message" "FLIF file name $T/small.txt file size in bytes 4" \
  "$(payloads "$DLT_SINK_FILE" | head -1 | cut -d' ' -f1-9)"
[ -e "$T/small.txt" ] && fail "-d did not delete the file"
rm -f "$DLT_SINK_FILE"

# Two operands: the last one is sent. -h prints the usage and goes on.
printf 'one\n' >"$T/one"
printf 'two\n' >"$T/two"
expect_status "-h with a file" 0 "$SENDER" -h -t 0 "$T/one" "$T/two"
expect_eq "usage first lines" "Usage: log_file_sender [options] absolute-path-to-file
Simple filetransfer exampleDLT Package Version: 2.17.0 kaldor-suite libdlt " "$(head -2 "$T/out")"
expect_eq "last operand sent" "FLDA 74 77 6f 0a FLDA" \
  "$(payloads "$DLT_SINK_FILE" | sed -n 2p | awk '{print $1, $4, $5, $6, $7, $8}')"
rm -f "$DLT_SINK_FILE"

# Failures.
expect_status "missing file" 0 "$SENDER" "$T/missing"
expect_eq "missing file message" "File couldn't be transferred. Please check the dlt log messages." "$(cat "$T/out")"
printf 'x' >"$T/quiet"
DLT_LOG_LEVEL=3 "$SENDER" -d "$T/quiet" >"$T/out"
expect_eq "context below INFO: transfer fails" "File couldn't be transferred. Please check the dlt log messages." "$(cat "$T/out")"
[ -e "$T/quiet" ] || fail "file deleted after a failed transfer"
expect_status "no operand" 255 "$SENDER" -d
expect_eq "no operand message" "ERROR: No absolute path to file specified" "$(cat "$T/err")"
expect_status "missing -t argument" 255 "$SENDER" -t
expect_eq "missing -t message" "Option -t requires an argument." "$(cat "$T/err")"
expect_status "unknown option" 255 "$SENDER" -z "$T/one"
expect_eq "unknown option message" "Unknown option \`-z'." "$(cat "$T/err")"
expect_status "unprintable option" 255 "$SENDER" "-$(printf '\351')" "$T/one"
expect_eq "unprintable option message" "Unknown option character \`\\xe9'." "$(cat "$T/err")"
expect_status "-f takes an ignored argument" 0 "$SENDER" -f ignored "$T/one"
expect_eq "-f run sent the file" "FLST FLDA FLFI" "$(kinds)"

finish
