#!/bin/sh
# A tiny MCP server over standard input and output (one JSON-RPC message per
# line) with one tool, `echo`, that answers "echo: <text>". Enough for the
# agent programs' clients: initialize, tools/list, tools/call and ping; any
# other request gets "method not found", notifications get nothing.
# MCP_ECHO_LOG, when set, names a file that receives every message.
while IFS= read -r line; do
  if [ -n "${MCP_ECHO_LOG:-}" ]; then printf '%s\n' "$line" >> "$MCP_ECHO_LOG"; fi
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\("[^"]*"\|[0-9][0-9]*\).*/\1/p')
  method=$(printf '%s' "$line" | sed -n 's/.*"method":"\([^"]*\)".*/\1/p')
  [ -z "$id" ] && continue
  case "$method" in
    initialize)
      version=$(printf '%s' "$line" | sed -n 's/.*"protocolVersion":"\([^"]*\)".*/\1/p')
      result='{"protocolVersion":"'"${version:-2025-06-18}"'","capabilities":{"tools":{}},"serverInfo":{"name":"echo","version":"1.0.0"}}' ;;
    tools/list)
      result='{"tools":[{"name":"echo","description":"Echo the text back","inputSchema":{"type":"object","properties":{"text":{"type":"string"}},"required":["text"]}}]}' ;;
    tools/call)
      text=$(printf '%s' "$line" | sed -n 's/.*"arguments":{[^}]*"text":"\([^"]*\)".*/\1/p')
      result='{"content":[{"type":"text","text":"echo: '"$text"'"}],"isError":false}' ;;
    ping) result='{}' ;;
    *)
      printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"Method not found"}}\n' "$id"
      continue ;;
  esac
  printf '{"jsonrpc":"2.0","id":%s,"result":%s}\n' "$id" "$result"
done
