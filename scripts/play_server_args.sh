#!/usr/bin/env bash
# The arguments scripts/play.sh gives the local wurlix-server, one per line:
# on 127.0.0.1:55555 with two computer players at the medium level, then every
# argument of play.sh, which wins over these (the server takes the last value
# of an option given twice): scripts/play.sh --bots 0, --bot-level hard.
set -euo pipefail
printf '%s\n' --bind 127.0.0.1 --port 55555 --bots 2 --bot-level medium "$@"
