#!/usr/bin/env bash
# Reads back every capture the forwarding tests recorded and fails when
# Wireshark flags any frame as malformed or as an error (IPv4 header
# checksums included). Exit 77 (skipped) when tshark is missing.
#   pcap_check.sh DIR          check the captures in DIR
#   pcap_check.sh --clean DIR  empty DIR before a run
#   pcap_check.sh --self-test  the check must flag a frame with a bad IPv4 checksum
set -u
if [ "${1:-}" = "--clean" ]; then
  mkdir -p "$2" && find "$2" -maxdepth 1 -name '*.pcap' -delete
  exit 0
fi
command -v tshark >/dev/null && command -v mergecap >/dev/null || { echo "tshark missing"; exit 77; }
if [ "${1:-}" = "--self-test" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  # pcap header, one 34-byte record: MACs, 0x0800, IPv4 header with a checksum two off.
  printf '\xd4\xc3\xb2\xa1\x02\x00\x04\x00\0\0\0\0\0\0\0\0\xff\xff\0\0\x01\0\0\0'\
'\0\0\0\0\0\0\0\0\x22\0\0\0\x22\0\0\0'\
'\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00'\
'\x45\0\0\x14\0\0\0\0\x40\x11\x66\xd5\x0a\0\0\x01\x0a\0\0\x02' >"$tmp/bad.pcap"
  if out=$("$0" "$tmp"); then echo "a bad IPv4 checksum went unnoticed"; exit 1; fi
  echo "$out" | grep -q '^== bad$' || { echo "unexpected: $out"; exit 1; }
  exit 0
fi
dir=$1
shopt -s nullglob
files=("$dir"/*.pcap)
if ((${#files[@]} == 0)); then
  echo "no captures in $dir: did the forwarding tests run with ZELKO_PCAP_DIR set?"
  exit 1
fi
check() {  # capture -> findings on stdout; status of tshark
  # Tunnels send UDP over IPv6 with checksum 0 on purpose (as RFC 6935
  # allows for tunnel protocols); every other error still counts. Encrypted
  # UDP payloads are random bytes that RTCP's heuristic now and then claims.
  tshark -r "$1" --disable-heuristic rtcp_udp -o ip.check_checksum:TRUE -o udp.ignore_ipv6_zero_checksum:TRUE -Y '_ws.malformed || _ws.expert.severity >= "Error"' 2>/dev/null
}
# One pass over all frames; only when it finds something, name the tests.
all=$(mktemp --suffix=.pcap)
trap 'rm -f "$all"' EXIT
mergecap -a -F pcap -w "$all" "${files[@]}" || exit 1
frames=$(tshark -r "$all" -T fields -e frame.number 2>/dev/null | wc -l)
out=$(check "$all") || { echo "tshark failed on the captures"; exit 1; }
echo "${#files[@]} captures, $frames frames"
[ -z "$out" ] && exit 0
for f in "${files[@]}"; do
  out=$(check "$f")
  [ -n "$out" ] && printf '== %s\n%s\n' "$(basename "$f" .pcap)" "$out"
done
exit 1
