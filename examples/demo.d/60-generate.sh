# Step 60: write missing pages through a real agent program: `claude -p`
# answers from the scripted model of the end-to-end tests and writes each
# page with lorewick's own tool server; then the pages are cross-linked.
# Sourced by demo.sh ($build, $here, $work).
echo
echo "== generate: missing pages written by claude through lorewick's tools =="
claude_bin="$here/../tests/e2e/node_modules/.bin/claude"
model_bin="$build/tests/scripted_model"
if [ ! -x "$claude_bin" ]; then
    if command -v npm >/dev/null 2>&1; then
        echo "generate did not run: tests/e2e's claude is not installed and npm could not install it (make e2e-deps says why)" >&2
    else
        echo "generate did not run: it needs tests/e2e's claude, which npm installs, and npm is not on PATH" \
            "(./scripts/setup installs Node.js and npm; then make demo again)" >&2
    fi
    exit 1
elif [ ! -x "$model_bin" ]; then
    echo "generate did not run: $model_bin is not built (make builds it)" >&2
    exit 1
else
    agent="$work/agent"
    mkdir -p "$agent/home/.claude" "$agent/repo" "$agent/tmp"
    cat > "$agent/script.json" <<'SCRIPT'
{"turns": [
  {"when": {"last": "user", "last_re": "Document the module"}, "times": 0,
   "blocks": [{"text": "Writing the page."},
              {"tool": "^mcp__lorewick_[0-9a-f]+__write_page$", "input": {},
               "input_from_last": {
                 "path": "Page location: write the page of \"[^\"]+\" to \"([^\"]+)\"",
                 "content": {"re": "Document the module \"([^\"]+)\"",
                             "as": "# $1\n\nThis page was written by claude, answering from the demo's scripted model.\n"}}}]},
  {"when": {"last": "tool_result", "last_re": "^Wrote "}, "times": 0,
   "blocks": [{"text": "The page is written."}]}]}
SCRIPT
    "$model_bin" --script "$agent/script.json" --port-file "$agent/port" > /dev/null &
    model_pid=$!
    i=0
    while [ ! -s "$agent/port" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
    port=$(cat "$agent/port")
    key=sk-ant-demo-00000000000000000000
    cat > "$agent/home/.claude.json" <<JSON
{"hasCompletedOnboarding": true,
 "customApiKeyResponses": {"approved": ["$(printf %s "$key" | tail -c 20)"], "rejected": []},
 "projects": {"$agent/repo": {"hasTrustDialogAccepted": true}}}
JSON
    cat > "$agent/home/.claude/settings.json" <<JSON
{"env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:$port", "ANTHROPIC_API_KEY": "$key",
         "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "CLAUDE_CODE_MAX_RETRIES": "0",
         "DISABLE_AUTOUPDATER": "1", "DISABLE_TELEMETRY": "1"}}
JSON
    rm -f "$work/docs/cli.md" "$work/docs/config.md"
    node_dir=$(dirname "$(command -v node)")
    status=0
    env -i HOME="$agent/home" TMPDIR="$agent/tmp" LANG=C.UTF-8 NO_COLOR=1 IS_SANDBOX=1 ENABLE_TOOL_SEARCH=false \
        PATH="$(dirname "$claude_bin"):$node_dir:/usr/local/bin:/usr/bin:/bin" \
        "$build/apps/lorewick" generate "$work/docs" --graph "$here/graph.json" --repo "$agent/repo" || status=$?
    kill "$model_pid" 2>/dev/null || true
    wait "$model_pid" 2>/dev/null || true
    echo "-- cli.md as the agent wrote it:"
    head -n 3 "$work/docs/cli.md" 2>/dev/null || echo "(missing)"
    [ "$status" -eq 0 ]
fi
