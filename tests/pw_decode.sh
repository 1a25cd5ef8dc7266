#!/usr/bin/env bash
# Ethernet pseudowires carry no control word, which Wireshark cannot tell
# from the payload alone: told which labels end a pseudowire, it must decode
# every frame under them as Ethernet all the way in, with nothing malformed.
# Reads the captures of the forwarding tests that send pseudowire frames.
# Exit 77 (skipped) when tshark is missing.
#   pw_decode.sh DIR
set -u
command -v tshark >/dev/null || { echo "tshark missing"; exit 77; }
dir=$1
# capture name : bottom labels of its pseudowires
cases=(
  "test_l2.Bridge.VplsAndRoutedMacDestinationsGoToTheirNeighbour:200"
  "test_l2.Xconnect.FramesCrossThePseudowireInBothDirections:300"
  "test_l2.Xconnect.SubinterfaceCrossesWithoutItsTag:300"
  "test_l2.Pppoe.PseudowireSessionsInBothDirections:600"
)
# A capture is missing when ctest ran only some tests; none at all means the
# tests did not record.
fail=0 found=0
for c in "${cases[@]}"; do
  name=${c%%:*} labels=${c#*:}
  f="$dir/$name.pcap"
  [ -f "$f" ] || { echo "-- $name: not run"; continue; }
  found=$((found + 1))
  opts=()
  for l in ${labels//,/ }; do opts+=(-d "mpls.label==$l,pwethnocw"); done
  protos=$(tshark -r "$f" "${opts[@]}" -Y mpls -T fields -e frame.protocols 2>/dev/null)
  [ -n "$protos" ] || { echo "== $name: no MPLS frame"; fail=1; continue; }
  if grep -qv ':mpls:eth:ethertype:' <<<"$protos"; then printf '== %s: not Ethernet inside\n%s\n' "$name" "$protos"; fail=1; fi
  bad=$(tshark -r "$f" "${opts[@]}" -o ip.check_checksum:TRUE -Y '_ws.malformed || _ws.expert.severity >= "Error"' 2>/dev/null)
  [ -z "$bad" ] || { printf '== %s\n%s\n' "$name" "$bad"; fail=1; }
done
# Other captures but none of these: ctest was asked for other tests only
# (the sanitizer passes run a subset); no capture at all: nothing recorded.
if ((found == 0)); then
  if compgen -G "$dir/*.pcap" >/dev/null; then echo "no pseudowire test ran"; exit 77; fi
  echo "no pseudowire capture in $dir"; exit 1
fi
exit $fail
