#!/bin/sh
# A stand-in for `opencode`: records how it was started, prints the event
# lines it is given and exits as told.
#   FAKE_DIR              folder of the run's files (required)
#   $FAKE_DIR/events      bytes to print on standard output, as they are
#   $FAKE_DIR/slow        when present: one line of events per 0.05 s
#   $FAKE_DIR/stderr      text for standard error, written before the events
#   $FAKE_DIR/exit        exit code (default 0)
#   $FAKE_DIR/hang        when present: sleep (for ever) after the events
#   $FAKE_DIR/flood       a number N: N bytes of "x" after the events
# Written: $FAKE_DIR/argv (each argument ended by NUL, each run by "--end--"
# and NUL), cwd, stdin (what standard input held), pid, config (the file
# OPENCODE_CONFIG names, with its mode in config.mode and its path in
# config.path), content (OPENCODE_CONFIG_CONTENT).
set -u
d="$FAKE_DIR"
for a in "$0" "$@"; do printf '%s\0' "$a"; done >> "$d/argv"
printf -- '--end--\0' >> "$d/argv"
pwd > "$d/cwd"
if [ -t 0 ]; then echo "(terminal)" > "$d/stdin"; else cat > "$d/stdin"; fi
echo $$ > "$d/pid"
printf '%s' "${OPENCODE_CONFIG:-}" > "$d/config.path"
if [ -n "${OPENCODE_CONFIG:-}" ]; then
  cat "$OPENCODE_CONFIG" > "$d/config" 2>/dev/null
  stat -c %a "$OPENCODE_CONFIG" > "$d/config.mode" 2>/dev/null
fi
printf '%s' "${OPENCODE_CONFIG_CONTENT:-}" > "$d/content"
if [ -f "$d/stderr" ]; then cat "$d/stderr" >&2; fi
if [ -f "$d/events" ]; then
  if [ -f "$d/slow" ]; then
    while IFS= read -r line; do printf '%s\n' "$line"; sleep 0.05; done < "$d/events"
  else
    cat "$d/events"
  fi
fi
if [ -f "$d/flood" ]; then head -c "$(cat "$d/flood")" /dev/zero | tr '\0' x; fi
if [ -f "$d/hang" ]; then exec sleep 1000; fi
code=0
if [ -f "$d/exit" ]; then code=$(cat "$d/exit"); fi
exit "$code"
