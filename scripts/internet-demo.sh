#!/usr/bin/env bash
# Sends one file with veltrino-cli from a device on one home network to a device on
# another, across a small test internet, and checks that what arrived is what was sent.
#
#   scripts/internet-demo.sh [--symmetric] [FILE]
#
# The internet is built as the tests build theirs (tests/support/test_internet.h), from
# network namespaces with test-only addresses that exist nowhere else:
#   wan          a bridge (198.19.0.0/16) in a hub namespace, with two servers on it:
#                coturn at 198.19.0.10 and veltrino-test-server (https, with a test CA
#                the services trust) at 198.19.0.11, which hands out coturn's credentials;
#   router N     198.18.N.1 on its LAN, 198.19.N.1 on the wan, masquerading the LAN onto
#                the wan (keeping a source port while it is free; with --symmetric a
#                fresh port per destination) and dropping what the wan sends it unasked;
#   device N     198.18.N.11 on LAN N behind router N, running its own orb-daemon.
# No namespace has a route out, so no packet leaves them.
#
# The receiver trusts the sender as a PIN pairing would leave it (a PIN pairing needs an
# account, which the demo has not): only for a paired device does a service punch back
# through its own NAT. Behind the port-preserving routers the services then reach each
# other through both NATs; behind symmetric ones no punch gets through and the transfer
# runs over coturn's relay. The script prints the route the history row names and the
# connection the sender made, then both files' BLAKE3, and fails unless they match.
# FILE, else 256 MiB of random data on /dev/shm. Needs root. Everything it made is
# removed when it ends, also on failure or Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."

nat="masquerade"
route_expected="punched"
if [[ "${1:-}" == "--symmetric" ]]; then
  nat="masquerade random"
  route_expected="relayed"
  shift
fi
source scripts/demo-lib.sh

prefix="vnet-$$"
hub="$prefix-hub"
turn_ns="$prefix-s-turn"
signal_ns="$prefix-s-signal"
turn_ip="198.19.0.10"
signal_ip="198.19.0.11"
turn_secret="demo-turn-secret"
file="$(demo_file "${1:-}")"

# A veth from namespace NS (its end named LINK) to the hub, its hub end PORT on BRIDGE.
plug() {
  local ns="$1" link="$2" port="$3" bridge="$4"
  ip -n "$hub" link add "$port" type veth peer name "$link" netns "$ns"
  ip -n "$hub" link set "$port" master "$bridge" up
  ip -n "$ns" link set "$link" up
}

demo_namespace "$hub"
for bridge in wan lan1 lan2; do
  ip -n "$hub" link add "$bridge" type bridge stp_state 0 forward_delay 0 mcast_snooping 0
  ip -n "$hub" link set "$bridge" up
done

# The servers. What a host of the wan cannot route is dropped in silence (a default
# route onto lo), as a real one's default route would take it away.
port=0
for entry in "$turn_ns $turn_ip" "$signal_ns $signal_ip"; do
  read -r ns ip <<<"$entry"
  demo_namespace "$ns"
  plug "$ns" wan0 "s$((port++))" wan
  ip -n "$ns" addr add "$ip/16" dev wan0
  ip -n "$ns" route add default dev lo
done

# The two home networks.
for lan in 1 2; do
  router="$prefix-r$lan"
  demo_namespace "$router"
  plug "$router" lan0 "r${lan}l" "lan$lan"
  plug "$router" wan0 "r${lan}w" wan
  ip -n "$router" addr add "198.18.$lan.1/24" dev lan0
  ip -n "$router" addr add "198.19.$lan.1/16" dev wan0
  ip netns exec "$router" sysctl -q -w net.ipv4.ip_forward=1
  ip netns exec "$router" nft -f - <<EOF
table ip nat {
  chain postrouting { type nat hook postrouting priority srcnat; oifname "wan0" $nat; }
}
table inet guard {
  chain input { type filter hook input priority 0; iifname "wan0" ct state new drop; }
}
EOF
  device_ns[$lan]="$prefix-d$lan"
  demo_namespace "${device_ns[$lan]}"
  plug "${device_ns[$lan]}" lan0 "d$lan" "lan$lan"
  ip -n "${device_ns[$lan]}" addr add "198.18.$lan.11/24" dev lan0
  ip -n "${device_ns[$lan]}" route add default via "198.18.$lan.1"
  demo_device_folders "$lan"
done

# coturn, with the credentials the test server hands out.
mkdir -p "$work/turn"
cat >"$work/turn/turnserver.conf" <<EOF
listening-ip=$turn_ip
relay-ip=$turn_ip
listening-port=3478
realm=veltrino.test
use-auth-secret
static-auth-secret=$turn_secret
fingerprint
no-cli
no-dtls
no-tls
no-multicast-peers
simple-log
log-file=$work/turn/turn.log
pidfile=$work/turn/turnserver.pid
userdb=$work/turn/turndb
EOF
demo_background "$turn_ns" turnserver -c "$work/turn/turnserver.conf" >/dev/null 2>&1
for _ in $(seq 100); do ip netns exec "$turn_ns" ss -Hlun "sport = :3478" | grep -q . && break; sleep 0.1; done

demo_background "$signal_ns" "$test_server" --listen "$signal_ip" --tls-ca-file "$work/ca.pem" \
  --turn-secret "$turn_secret" --ice-server "stun:$turn_ip:3478" \
  --ice-server "turn:$turn_ip:3478?transport=udp" 2>"$work/test-server.log"
url=""
for _ in $(seq 100); do
  url="$(sed -n 's/^veltrino-test-server: listening at //p' "$work/test-server.log")"
  [[ -n "$url" ]] && break
  sleep 0.1
done
[[ -n "$url" ]] || { cat "$work/test-server.log" >&2; exit 1; }
echo "signaling server at $url, coturn at $turn_ip:3478"
device_env=(VELTRINO_SERVER_URL="$url" VELTRINO_TEST_CA_FILE="$work/ca.pem")

demo_start_devices 1 2
demo_wait_until_listed 1 2
demo_wait_until_listed 2 1

# The receiver pairs with the key it lists for the sender, auto-accept off.
sender_id="$(on 1 "$cli" --json status | jq -r .snapshot.device_id)"
sender_key="$(on 2 "$cli" --json devices | jq -r --arg id "$sender_id" '.. | objects | select(.id? == $id) | .public_key' | head -1)"
[[ -n "$sender_key" && "$sender_key" != null ]] || { echo "the receiver lists no key of the sender" >&2; exit 1; }
sqlite3 "$work/d2/data/identity.db" \
  "INSERT INTO paired_devices (device_id, public_key, paired_at, auto_accept) VALUES \
   ('$sender_id', X'$(base64 -d <<<"$sender_key" | od -An -v -tx1 | tr -d ' \n')', $(date +%s), 0);"

demo_receive 2
demo_send_and_compare "$file" 1 2

transfer_route="$(on 1 "$cli" --json history | jq -r '.transfers[0].transport')"
connection="$(grep -o 'QUIC connection established by punching an exchanged candidate.*' \
  "$work/d1/daemon.log" | tail -1 || true)"
echo "route (history row): $transfer_route"
echo "sender: ${connection:-no exchanged candidate was punched}"
kind="$(grep -o 'kind=[A-Za-z]*' <<<"$connection" | head -1 || true)"
if [[ "$route_expected" == relayed ]]; then
  [[ "$kind" == kind=Relayed ]] || { echo "behind symmetric routers the transfer should be relayed" >&2; exit 1; }
else
  [[ -n "$kind" && "$kind" != kind=Relayed ]] ||
    echo "note: the transfer took the relay, though the routers keep ports" >&2
fi
