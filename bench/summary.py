"""Prints the summary table of one bench/run from its result directory."""
import datetime
import glob
import json
import os
import re
import sys

CALLGRIND_FRAMES = 20000  # what bench/run passes to bench_forward --callgrind and --callgrind-burst
BURST = 32  # frames per burst in bench_forward's burst cases


def load(out, part):
    path = os.path.join(out, part + ".json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        data = json.load(f)
    res = {}
    for b in data["benchmarks"]:
        name = re.sub(r"/(iterations:\d+|real_time|manual_time|min_time:[\d.]+)", "", b["name"])
        res[name] = b
    return res


def ns(b):
    return 1e9 / b["items_per_second"] if b and b.get("items_per_second") else None


def fmt(v, pattern="{:.1f}"):
    return "-" if v is None else pattern.format(v)


def callgrind(out):
    """Per case: instructions and simulated last-level cache read misses per frame."""
    res = {}
    for path in glob.glob(os.path.join(out, "callgrind.out.*")):
        name, events, totals = None, [], []
        with open(path) as f:
            for line in f:
                m = re.match(r"desc: Trigger: Client Request: (\S+)", line)
                if m:
                    name = m.group(1)
                if line.startswith("events:"):
                    events = line.split()[1:]
                if line.startswith("totals:"):
                    totals = [int(v) for v in line.split()[1:]]
        if name and totals:
            per = dict(zip(events, (t / CALLGRIND_FRAMES for t in totals)))
            res[name] = (per.get("Ir"), per.get("DLmr"))
    return res


def main(out):
    print("zelko benchmarks, %s, %d cores (nproc)" % (datetime.date.today().isoformat(), os.cpu_count()))

    lpm = load(out, "lpm")
    if lpm:
        print("\nLongest-prefix match, ns per lookup (ratio: zelko / DPDK, target <= 0.5)")
        print("  %-24s %9s %9s %9s %9s %9s" % ("table / keys", "zelko", "tree_lpm", "DPDK", "ratio", "DPDK bulk"))
        for fam, dp, bulk, label in (("lpm4", "rte_lpm", "rte_lpm_x4", "IPv4 1M"), ("lpm6", "rte_lpm6", "rte_lpm6_bulk", "IPv6 200k")):
            for spread, what in ((0, "covered space"), (1, "per prefix")):
                z = ns(lpm.get("%s/zelko/spread:%d" % (fam, spread)))
                t = ns(lpm.get("%s/tree_lpm/spread:%d" % (fam, spread)))
                d = ns(lpm.get("%s/%s/spread:%d" % (fam, dp, spread)))
                x = ns(lpm.get("%s/%s/spread:%d" % (fam, bulk, spread)))
                r = z / d if z and d else None
                print("  %-24s %9s %9s %9s %9s %9s" % ("%s, %s" % (label, what), fmt(z), fmt(t), fmt(d), fmt(r, "{:.2f}"), fmt(x)))
        print("\n  index lookup by table size, covered space (ns):")
        for fam, label, full in (("lpm4", "IPv4", "1M"), ("lpm6", "IPv6", "200k")):
            cells = [fmt(ns(lpm.get("%s/size/table:%d" % (fam, i)))) for i in range(3)]
            cells.append(fmt(ns(lpm.get("%s/zelko/spread:0" % fam))))
            print("    %-5s 1k %7s   10k %7s   100k %7s   %s %7s" % (label, cells[0], cells[1], cells[2], full, cells[3]))
        mem = lpm.get("lpm/memory")
        if mem:
            kb = lambda k: "{:,.0f} kB".format(mem[k] / 1024) if k in mem else "-"
            print("  index memory: IPv4 1M %s, IPv6 200k %s; a ten-route VRF %s (IPv4), %s (IPv6)"
                  % (kb("ipv4_full"), kb("ipv6_full"), "{:,.0f} B".format(mem.get("ipv4_ten", 0)),
                     "{:,.0f} B".format(mem.get("ipv6_ten", 0))))
            for fam, label in (("ipv4", "IPv4"), ("ipv6", "IPv6")):
                print("    %-5s 1k %9s   10k %9s   100k %9s" % (label, kb(fam + "_1000"), kb(fam + "_10000"),
                                                               kb(fam + "_100000")))
        churn = [(label, ns(lpm.get(n))) for n, label in (("lpm4/churn", "IPv4 1M"), ("lpm6/churn", "IPv6 200k"))]
        if any(v for _, v in churn):
            print("  route change on the full table, tree and index (ns per add or delete): %s"
                  % ", ".join("%s %s" % (label, fmt(v)) for label, v in churn))

    mem = load(out, "memory_scale").get("memory/scale")
    if mem:
        b = lambda k: "{:,.0f} B".format(mem[k]) if k in mem else "-"
        print("\nResident memory per VRF and per port (goals: an empty VRF <= 4 kB, with ten routes <= 16 kB)")
        print("  10,000 IPv4 VRFs, empty        %10s each  (the record alone: %s)" % (b("empty_vrf_bytes"), b("vrf_record")))
        print("  10,000 IPv4 VRFs, ten routes   %10s each  (routes %s: tree nodes %s, stride caches %s, records %s, index %s)"
              % (b("vrf_bytes"), b("routes_bytes"), b("tree_nodes_bytes"), b("tree_caches_bytes"), b("records_bytes"),
                 b("index_bytes")))
        print("  1,000 IPv6 VRFs, empty         %10s each" % b("empty_vrf6_bytes"))
        print("  1,000 IPv6 VRFs, ten /64s      %10s each  (routes %s: tree nodes %s, stride caches %s, index %s)"
              % (b("vrf6_bytes"), b("routes6_bytes"), b("tree6_nodes_bytes"), b("tree6_caches_bytes"), b("index6_bytes")))
        print("  1,000 ports                    %10s each  (the record: %s)" % (b("port_bytes"), b("port_record")))
        full = load(out, "memory_full4").get("memory/full4")
        if full:
            f = lambda k: "{:,.0f} B".format(full[k]) if k in full else "-"
            print("  IPv4 full table, 1 M prefixes  %10s per route  (tree nodes and caches %s, index %s)"
                  % (f("route_bytes"), f("tree_bytes"), f("index_bytes")))

    fwd = load(out, "forward")
    instr = callgrind(out)
    if fwd or instr:
        print("\nForwarding on one core (target: IPv4 <= 50 ns, IPv6 <= 70 ns per frame)")
        print("  single: one frame per processDataPacket; burst: %d frames per processDataBurst" % BURST)
        print("  %-14s %9s %9s %7s %10s %9s %9s %9s %9s" % ("case", "ns/frame", "burst ns", "burst/", "Mframes/s",
                                                       "instr", "burst", "LL miss", "burst"))
        print("  %-14s %9s %9s %7s %10s %9s %9s %9s %9s" % ("", "single", "", "single", "burst", "/frame",
                                                       "instr", "/frame", "LL miss"))
        names = [n.split("/", 1)[1] for n in fwd if n.startswith("forward/")] or \
            sorted(n for n in instr if not n.startswith("burst_"))
        for n in names:
            v = ns(fwd.get("forward/" + n))
            w = ns(fwd.get("burst/" + n))
            ir, ll = instr.get(n, (None, None))
            bir, bll = instr.get("burst_" + n, (None, None))
            print("  %-14s %9s %9s %7s %10s %9s %9s %9s %9s" % (
                n, fmt(v), fmt(w), fmt(w / v if v and w else None, "{:.2f}"), fmt(1e3 / w if w else None, "{:.2f}"),
                fmt(ir, "{:.0f}"), fmt(bir, "{:.0f}"), fmt(ll, "{:.2f}"), fmt(bll, "{:.2f}")))
        areas = [n.split("/", 1)[1] for n in fwd if n.startswith("forward_areas/")]
        if areas:
            print("\n  the same, counting as one of several packet threads (into its own counter area)")
            print("  %-14s %9s %9s %7s" % ("case", "single", "burst", "burst/"))
            for n in areas:
                v = ns(fwd.get("forward_areas/" + n))
                w = ns(fwd.get("burst_areas/" + n))
                print("  %-14s %9s %9s %7s" % (n, fmt(v), fmt(w), fmt(w / v if v and w else None, "{:.2f}")))
        sizes = {}
        for n, b in fwd.items():
            m = re.match(r"burst_size/(\w+)/frames:(\d+)$", n)
            if m:
                sizes.setdefault(m.group(1), {})[int(m.group(2))] = ns(b)
        if sizes:
            for case in sizes:
                sizes[case][BURST] = ns(fwd.get("burst/" + case))
            counts = sorted({k for c in sizes.values() for k in c})
            print("\n  ns per frame by burst size (prefetches hide misses only where there are misses)")
            print("  %-14s %9s" % ("case", "single") + "".join(" %8s" % ("x%d" % k) for k in counts))
            for case, by in sizes.items():
                print("  %-14s %9s" % (case, fmt(ns(fwd.get("forward/" + case)))) +
                      "".join(" %8s" % fmt(by.get(k)) for k in counts))

    ctl = load(out, "control")
    if ctl:
        print("\nCommands through doOneCommand (target: >= 1,000,000 route adds and deletes per second)")
        for n, label in (("control/route4_add", "route4 add, 1,000,000 routes"),
                         ("control/route4_del", "route4 del, 1,000,000 routes"),
                         ("control/route4_add_tree", "route4 add, no index kept"),
                         ("control/route4_del_tree", "route4 del, no index kept"),
                         ("control/neigh4_add", "neigh4 add, 100,000 neighbours")):
            b = ctl.get(n)
            if b:
                print("  %-32s %12s per second  (%.2f s)" % (label, "{:,.0f}".format(b["items_per_second"]),
                                                              b["real_time"] / 1e3))

    acl = load(out, "acl")
    if acl:
        print("\nIngress access list, last rule matching (target: 1,000 rules <= 3x the cost of 10)")
        print("  %-8s %12s %9s %14s" % ("rules", "ns/frame", "vs 10", "linear walk ns"))
        base = ns(acl.get("acl/ingress/rules:10"))
        for n in (0, 10, 100, 1000):
            v = ns(acl.get("acl/ingress/rules:%d" % n))
            w = ns(acl.get("acl/linear/rules:%d" % n))
            print("  %-8s %12s %9s %14s" % (n, fmt(v), fmt(v / base if v and base and n else None, "{:.2f}"), fmt(w)))

    cry = load(out, "crypto")
    if cry:
        print("\nEncryption of 1500-byte frames (target: >= 0.9 of the bare EVP calls)")
        print("  %-28s %10s %10s %9s" % ("builder", "ns/frame", "raw ns", "of raw"))
        for n, r, label in (("esp_aes128gcm", "raw_aes128gcm", "ESP AES-128-GCM"),
                            ("wireguard", "raw_chacha20poly1305", "WireGuard ChaCha20-Poly1305")):
            z, w = ns(cry.get("crypto/" + n)), ns(cry.get("crypto/" + r))
            print("  %-28s %10s %10s %9s" % (label, fmt(z), fmt(w), fmt(w / z if z and w else None, "{:.2f}")))

    fl = load(out, "flood")
    if fl:
        print("\nFlooding: one multicast frame to every member of a route, ns per copy")
        print("  %-12s %10s %10s %10s" % ("members", "neighbour", "label", "BIER"))
        for n in (2, 8, 32):
            print("  %-12s %10s %10s %10s" % (n, *(fmt(ns(fl.get("flood/%s/members:%d" % (k, n))))
                                                  for k in ("neighbour", "label", "bier"))))

    thr = load(out, "threads")
    if thr:
        print("\nPacket threads over the full table while routes change (target: scaling >= 0.9)")
        print("  single: one frame per processDataPacket; burst: 32 frames per processDataBurst, as the host's ports")
        print("  %-8s %-7s %12s %9s %16s" % ("threads", "frames", "Mframes/s", "scaling", "commands/s"))

        def args(name):  # threads/forward/threads:N/burst:B
            kv = dict(p.split(":") for p in name.split("/") if ":" in p)
            return int(kv.get("burst", 0)), int(kv["threads"])

        for n, b in sorted(thr.items(), key=lambda kv: args(kv[0])):
            burst, threads = args(n)
            print("  %-8s %-7s %12.2f %9.2f %16s" % (threads, "burst" if burst else "single",
                                                    b["frames_per_second"] / 1e6, b["scaling"],
                                                    "{:,.0f}".format(b["commands_per_second"])))


if __name__ == "__main__":
    main(sys.argv[1])
