/* zelko: the C ABI between the forwarding library and its host program.
 *
 * A host loads libzelko.so, registers its ports, starts the control session
 * and runs packet threads that hand every received frame to
 * processDataPacket. The library calls back into the host through the
 * functions declared at the end of this file (allocPack, sendPack, ...),
 * which the host executable must export (link it with -rdynamic).
 */
#ifndef ZELKO_ZELKO_H
#define ZELKO_ZELKO_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELKO_API __attribute__((visibility("default")))

/* Buffer geometry: every packet buffer is this large, frames start after
 * the headroom, and a context's MAC scratch buffer is ZELKO_MACS_SIZE. */
#define ZELKO_BUF_SIZE 69632
#define ZELKO_HEADROOM 512
#define ZELKO_MACS_SIZE 512
#define ZELKO_MAX_PORTS 128
#define ZELKO_STATS_BUF 16384
#define ZELKO_LINE_BUF 16384
#define ZELKO_MAX_TOKENS 128

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_md_ctx_st EVP_MD_CTX;

/* ---- lookup structures ------------------------------------------------ */

typedef struct sorted_table {
    int32_t reclen;         /* bytes in one record */
    int32_t keylen;         /* leading 32-bit words that form the key */
    unsigned char *buffer;  /* room for alloc records */
    int32_t count;          /* records in use */
    int32_t alloc;          /* records buffer has room for */
} sorted_table;

typedef struct hash_table {
    sorted_table bucket[256];
} hash_table;

typedef struct prefix_node {
    struct prefix_node *zero;
    struct prefix_node *one;
    void *value;
    void *best;
    struct prefix_node **cache; /* 256 entries, only on stride tops */
} prefix_node;

typedef struct prefix_tree {
    int32_t reclen;
    int32_t index; /* the library's lookup index of the tree (0: none); sits in what was padding */
    prefix_node root;
} prefix_tree;

typedef void (*table_visitor)(void *rec, int arg);

ZELKO_API void table_init(sorted_table *tab, int reclen, int keylen);
ZELKO_API void table_deinit(sorted_table *tab);
ZELKO_API int table_find(sorted_table *tab, const void *key);
ZELKO_API void *table_add(sorted_table *tab, const void *rec);
ZELKO_API void table_del(sorted_table *tab, const void *key);
ZELKO_API void table_resize(sorted_table *tab, int needed);
ZELKO_API void table_walk(sorted_table *tab, table_visitor fn, int arg);

ZELKO_API void hasht_init(hash_table *tab, int reclen, int keylen);
ZELKO_API void hasht_deinit(hash_table *tab);
ZELKO_API sorted_table *hash_bucket(hash_table *tab, const void *key);
ZELKO_API void *hasht_add(hash_table *tab, const void *rec);
ZELKO_API void hasht_del(hash_table *tab, const void *key);
ZELKO_API void *hasht_find(hash_table *tab, const void *key);
ZELKO_API void hasht_walk(hash_table *tab, table_visitor fn, int arg);
ZELKO_API void *hasht_addinited(hash_table *tab, const void *rec, sorted_table *sub, int reclen, int keylen);

ZELKO_API void tree_init(prefix_tree *tree, int reclen);
ZELKO_API void tree_deinit(prefix_tree *tree);
ZELKO_API void tree_add(prefix_tree *tree, const void *rec);
ZELKO_API void tree_del(prefix_tree *tree, const void *key);
ZELKO_API void *tree_lpm(prefix_tree *tree, const void *key);
ZELKO_API void tree_walk(prefix_tree *tree, table_visitor fn, int arg);
ZELKO_API void tree_walkNode(prefix_node *node, table_visitor fn, int arg);
ZELKO_API void tree_cache(prefix_node *top);
ZELKO_API void tree_cacheNode(prefix_node **cache, prefix_node *node, void *inherited, int lo, int hi);

/* ---- ports and packet contexts ---------------------------------------- */

/* Port counters are (byte, pack) pairs; table entries use (pack, byte). */
typedef struct iface_pair {
    int64_t byte;
    int64_t pack;
} iface_pair;

typedef struct iface_stat {
    iface_pair rx;
    iface_pair tx;
    iface_pair drop;
    iface_pair rxMpls;    /* 0x8847 */
    iface_pair rxVlan;    /* 0x8100 */
    iface_pair rxIpv4;    /* 0x0800 */
    iface_pair rxIpv6;    /* 0x86DD */
    iface_pair rxPppoe;   /* 0x8864 */
    iface_pair rxBridged; /* 0x6558 */
    iface_pair rxPolka;   /* 0x8842 */
    iface_pair rxNsh;     /* 0x894F */
} iface_stat;

typedef struct packet_context {
    iface_stat *stat;          /* receiving port's counters */
    uint32_t hash;             /* flow hash of the current frame */
    int32_t sgt;               /* security group tag; negative: no egress features */
    unsigned char *bufs[5];    /* bufs[4] holds the frame, 0..3 are spares */
    unsigned char *macs;       /* 0..5 dst MAC, 6..11 src MAC */
    void *bufHnds[5];
    void *macsHnd;
    void *scar;                /* host's cookie, passed to allocPack */
    EVP_CIPHER_CTX *encr;
    EVP_MD_CTX *dgst;
} packet_context;

/* ---- globals ---------------------------------------------------------- */

ZELKO_API extern hash_table port2vrf_table;
ZELKO_API extern hash_table vrf2rib4_table;
ZELKO_API extern hash_table vrf2rib6_table;
ZELKO_API extern hash_table neigh_table;
ZELKO_API extern hash_table mpls_table;
ZELKO_API extern hash_table bridge_table;
ZELKO_API extern hash_table vlanin_table;
ZELKO_API extern hash_table vlanout_table;
ZELKO_API extern hash_table bundle_table;
ZELKO_API extern hash_table pppoe_table;
ZELKO_API extern hash_table policer_table;
ZELKO_API extern hash_table nsh_table;
ZELKO_API extern hash_table polkaPoly_table;
ZELKO_API extern hash_table mpolkaPoly_table;

ZELKO_API extern char *ifaceName[ZELKO_MAX_PORTS];
ZELKO_API extern iface_stat *ifaceStat[ZELKO_MAX_PORTS];
ZELKO_API extern char portStatsBuf[ZELKO_STATS_BUF];
ZELKO_API extern int32_t portStatsLen;
ZELKO_API extern int32_t dataPorts;
ZELKO_API extern int32_t cpuPort;
ZELKO_API extern int32_t punts;
ZELKO_API extern int32_t printCmds;
ZELKO_API extern int32_t commandSock;
ZELKO_API extern FILE *commandRx;
ZELKO_API extern FILE *commandTx;
ZELKO_API extern void *commandScar;

/* ---- start-up and threads --------------------------------------------- */

ZELKO_API void initIface(int port, const char *name);
ZELKO_API int initTables(void);
ZELKO_API void doNegotiate(const char *platform);
ZELKO_API void doSockLoop(void);
ZELKO_API void doStatLoop(void);
ZELKO_API void doMainLoop(void);
ZELKO_API int doOneCommand(packet_context *ctx, char *line);

ZELKO_API int initContext(packet_context *ctx);
ZELKO_API int refillContext(packet_context *ctx);
ZELKO_API int shiftContext(packet_context *inner, packet_context *outer);
ZELKO_API void unshiftContext(packet_context *inner, packet_context *outer);

ZELKO_API void processDataPacket(packet_context *ctx, int frameLen, int port);

/* One received frame of a burst: its buffer (the frame at offset
 * ZELKO_HEADROOM) and the buffer's handle, the receiving port's counter
 * record, the frame length and the receiving port. */
typedef struct burst_frame {
    unsigned char *buf;
    void *hnd;
    iface_stat *stat;
    int32_t len;
    int32_t port;
} burst_frame;

/* Runs n frames, each in a buffer of its own, through the pipeline exactly
 * as n processDataPacket calls in order would (the frame in bufs[4], stat
 * set, refillContext after each), having started the table lookups of all
 * of them first so that their cache misses overlap. On return each frame's
 * buf and hnd hold what its frame slot ended with: null when the host took
 * the buffer in sendPack. The context's own bufs[4] is left as it was. */
ZELKO_API void processDataBurst(packet_context *ctx, burst_frame *frames, int n);

/* ---- packet helpers --------------------------------------------------- */

/* Reads fixed offsets up to byte 65 of the frame: pass at least 66 readable
 * bytes (a frame inside a packet buffer always has them). */
ZELKO_API unsigned int hashDataPacket(const unsigned char *frame);
ZELKO_API int calcIPsum(const unsigned char *buf, int pos, int len, int sum);
ZELKO_API void str2mac(unsigned char *mac, const char *text);
ZELKO_API int mac2str(const unsigned char *mac, char *text);
ZELKO_API int64_t readRate(char **tokens);

/* ---- provided by the host --------------------------------------------- */

/* 0 = success: *hnd and *buf are set. Anything else: no buffer. */
ZELKO_API int allocPack(void **hnd, unsigned char **buf, int size, void *scar);
/* non-zero = the host took the buffer. */
ZELKO_API int sendPack(void *hnd, unsigned char *frame, int len, int port);
ZELKO_API void getStats(int port, char *buf, const char *prefix, int32_t *len);
ZELKO_API void getXcvrs(int port, char *buf, const char *prefix, int32_t *len);
ZELKO_API int setState(int port, int state);
ZELKO_API int getState(int port);
ZELKO_API int setMtu(int port, int mtu);

#ifdef __cplusplus
}
#endif

#endif
