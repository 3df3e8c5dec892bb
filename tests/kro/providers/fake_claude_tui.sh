#!/bin/sh
# A stand-in for the interactive `claude`: records how it was started, then
# plays the run's script, writing transcript lines where Claude Code keeps
# them and drawing on its terminal; afterwards it stays up, like the real
# program, until it is stopped.
#   FAKE_DIR            folder of the run's files (required)
#   $FAKE_DIR/script.N  the script of the Nth run (else $FAKE_DIR/script),
#                       one step a line:
#       line JSON       appends JSON and a line feed to the transcript
#       part TEXT       appends TEXT without a line feed
#       show NAME       copies $FAKE_DIR/NAME to the terminal
#       sleep SECONDS   waits
#       ignore_term     ignores TERM from here on
#       exit CODE       ends at once with CODE
#   $FAKE_DIR/project   folder below ~/.claude/projects (default "-work")
# Written: argv (one argument per line, runs separated by "--end--"), env,
# cwd, tty ("yes" when standard input and output are a terminal), fds (what
# the open descriptors lead to), pid, term (a line per TERM received).
set -u
d="$FAKE_DIR"
trap 'echo term >> "$d/term"; exit 143' TERM
for a in "$@"; do printf '%s\n' "$a"; done >> "$d/argv"
echo "--end--" >> "$d/argv"
run=$(grep -c -- '^--end--$' "$d/argv")
env > "$d/env"
pwd > "$d/cwd"
if [ -t 0 ] && [ -t 1 ]; then echo yes > "$d/tty"; else echo no > "$d/tty"; fi
ls -l /proc/$$/fd > "$d/fds" 2>&1
echo $$ > "$d/pid"
sid=""
prev=""
for a in "$@"; do
  case "$prev" in --session-id|--resume) sid="$a" ;; esac
  prev="$a"
done
project="-work"
if [ -f "$d/project" ]; then project=$(cat "$d/project"); fi
dir="$HOME/.claude/projects/$project"
out="$dir/$sid.jsonl"
script="$d/script"
if [ -f "$d/script.$run" ]; then script="$d/script.$run"; fi
if [ -f "$script" ]; then
  while read -r step rest; do
    case "$step" in
      line) mkdir -p "$dir"; printf '%s\n' "$rest" >> "$out" ;;
      part) mkdir -p "$dir"; printf '%s' "$rest" >> "$out" ;;
      show) cat "$d/$rest" ;;
      sleep) sleep "$rest" ;;
      ignore_term) trap 'echo term >> "$d/term"' TERM ;;
      exit) exit "$rest" ;;
    esac
  done < "$script"
fi
# Without a terminal (print mode) there is nothing to stay up for.
if [ ! -t 0 ]; then exit 0; fi
i=0
while [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
exit 0
