#!/usr/bin/env bash
# Installs what is missing, builds a release build, starts a local game server
# with two computer players and the game. The server serves the web client on
# 127.0.0.1:8080 (or the next free port) as well, so a second person on this
# computer can join from a browser. Arguments go on to the server:
#   scripts/play.sh --bots 0            alone or with people only
#   scripts/play.sh --bot-level hard    computer players that play for the most points
#   scripts/play.sh --bot-level meister computer players that play to win
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build

build=build/release
cmake --preset release
cmake --build --preset release

# The client always connects to port 55555; a local server for it runs there
# for as long as the client is open.
port=55555
server_pid=
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Port $port is already in use: no server is started here." >&2
  echo "If a wurlix-server runs there, the game plays on it; otherwise stop what holds the port." >&2
else
  log="$build/wurlix-server.log"
  # The web client's port: 8080, or the next one free.
  web_port=8080
  while (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null && ((web_port < 8099)); do
    web_port=$((web_port + 1))
  done
  mapfile -t server_args < <(bash scripts/play_server_args.sh --web "127.0.0.1:$web_port" --web-root "$build/web" "$@")
  "$build/server/wurlix-server" "${server_args[@]}" 2>"$log" &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null' EXIT
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "wurlix-server did not start:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "wurlix-server runs on 127.0.0.1:$port (log: $log)."
  # Logged right after the game's port opens.
  for _ in $(seq 20); do
    if web=$(grep -o 'web client at http://[^ ]*' "$log"); then
      echo "Im Browser spielen: ${web#web client at }"
      break
    fi
    sleep 0.1
  done
fi
"$build/client/wurlix"
