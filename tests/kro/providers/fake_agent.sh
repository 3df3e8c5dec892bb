#!/bin/sh
# A stand-in for `claude` and `codex`: records how it was started, prints
# the recorded event lines it is given and exits as told.
#   FAKE_DIR       folder of the run's files (required)
#   $FAKE_DIR/events  event lines to print; @SID@ becomes the session id
#                     found after --session-id or --resume
#   $FAKE_DIR/stderr  text for standard error
#   $FAKE_DIR/exit    exit code (default 0)
#   $FAKE_DIR/hang    when present: ignore TERM and wait after the events
#   $FAKE_DIR/during  when present: a shell script run before the events are
#                     printed, for a test that acts while a run goes on
# Written: $FAKE_DIR/argv (one argument per line, runs separated by a line
# "--end--"), $FAKE_DIR/stdin (what standard input is), $FAKE_DIR/input (what
# the last run read from it), $FAKE_DIR/prompts (of every run, the
# --system-prompt-file's text and then the input), $FAKE_DIR/fds (what the
# open descriptors lead to), $FAKE_DIR/pid, $FAKE_DIR/cwd, $FAKE_DIR/term (on TERM),
# $FAKE_DIR/mcp-config (a copy of the --mcp-config file), $FAKE_DIR/mcp-env
# (the KRO_MCP_* variables).
set -u
d="$FAKE_DIR"
# Set before anything is printed: the reader may stop us at the first line.
if [ -f "$d/hang" ]; then trap 'echo term >> "$d/term"' TERM; fi
for a in "$@"; do printf '%s\n' "$a"; done >> "$d/argv"
echo "--end--" >> "$d/argv"
readlink /proc/$$/fd/0 > "$d/stdin"
cat > "$d/input"
for f in /proc/$$/fd/*; do readlink "$f"; done > "$d/fds"
echo $$ > "$d/pid"
pwd > "$d/cwd"
env | grep '^KRO_MCP_' > "$d/mcp-env"
sid=""
prev=""
for a in "$@"; do
  case "$prev" in
    --session-id|--resume|resume) sid="$a" ;;
    --mcp-config) cp "$a" "$d/mcp-config" ;;
    --system-prompt-file) cat "$a" >> "$d/prompts" ;;
  esac
  prev="$a"
done
cat "$d/input" >> "$d/prompts"
if [ -f "$d/during" ]; then sh "$d/during"; fi
if [ -f "$d/events" ]; then sed "s/@SID@/$sid/g" "$d/events"; fi
if [ -f "$d/stderr" ]; then cat "$d/stderr" >&2; fi
if [ -f "$d/hang" ]; then
  i=0
  while [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
fi
code=0
if [ -f "$d/exit" ]; then code=$(cat "$d/exit"); fi
exit "$code"
