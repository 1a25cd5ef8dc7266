// Attaches an XDP program that drops every frame to an interface.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
int main(int argc, char** argv) {
    if (argc != 2) return fprintf(stderr, "usage: sink IFNAME\n"), 2;
    int ifindex = (int)if_nametoindex(argv[1]);
    if (!ifindex) return fprintf(stderr, "sink: no interface %s\n", argv[1]), 1;
    struct bpf_insn insns[] = {
        {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0, .imm = XDP_DROP},
        {.code = BPF_JMP | BPF_EXIT},
    };
    int fd = bpf_prog_load(BPF_PROG_TYPE_XDP, "sink", "GPL", insns, 2, NULL);
    if (fd < 0) return perror("sink: loading the program"), 1;
    if (bpf_xdp_attach(ifindex, fd, XDP_FLAGS_DRV_MODE, NULL) != 0) return perror("sink: attaching"), 1;
    return 0;
}
