#!/usr/bin/env bash
# Keeps the launcher's fixed test ports out of the ephemeral range, so no outgoing connection
# (or one in TIME_WAIT) can hold them while the tests bind them.
set -u
range="${1:-47800-47999}"
f=/proc/sys/net/ipv4/ip_local_reserved_ports
[ -w "$f" ] || { [ "$(id -u)" -ne 0 ] && sudo -n true 2>/dev/null; } || exit 0
cur=$(cat "$f" 2>/dev/null || true)
case ",$cur," in *",$range,"*) exit 0 ;; esac
new="$range"
[ -n "$cur" ] && new="$cur,$range"
if [ -w "$f" ]; then echo "$new" > "$f" 2>/dev/null || true; else echo "$new" | sudo tee "$f" >/dev/null || true; fi
exit 0
