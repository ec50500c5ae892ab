/* A TCG plugin for qemu-user that counts the guest instructions a program executes between two
 * marks it sets itself, per translated block, exactly.
 *
 * Every translated block gets an inline counter of its executions (no call into the plugin on the
 * hot path); a block's instructions are its length times that count. The program marks the
 * measured stretch with write(-1, NULL, BEGIN) and write(-1, NULL, END), which the kernel refuses
 * (EBADF) and this plugin sees in its system call hook: BEGIN zeroes every counter, END appends
 * each block that ran since (start address, instructions, executions) to the output file, where
 * the report script gives each block to the object and function that hold its address.
 *
 * Usage: qemu-ARCH -plugin tb_count.so,out=FILE PROGRAM...  The file is opened (for appending)
 * when the emulator starts, so a program that moves into a private mount namespace still writes
 * it. Processes started by the program do not inherit the counting (their own emulator, if any,
 * never sees the marks). */
#include <fcntl.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

#define MARK_BEGIN 0x15a0b001u
#define MARK_END 0x15a0b002u

struct block {
    uint64_t vaddr;
    uint64_t execs; /* the inline counter: the block must never move */
    uint32_t insns;
    struct block *next; /* in its hash bucket */
};

#define BUCKETS (1u << 16)
static struct block *table[BUCKETS];
static struct block **all; /* every block, for the zeroing and the dump */
static size_t n_all, cap_all;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static FILE *out;
static int64_t write_nr = -1;
static unsigned rounds;

/* One record per start address and length: a block translated again with another length (at a
 * page end, after a fault) is counted on its own. */
static struct block *block_of(uint64_t vaddr, uint32_t insns) {
    const uint32_t h = (uint32_t)((vaddr >> 1) ^ (vaddr >> 17) ^ insns) & (BUCKETS - 1);
    for (struct block *b = table[h]; b != NULL; b = b->next)
        if (b->vaddr == vaddr && b->insns == insns) return b;
    struct block *b = calloc(1, sizeof *b);
    if (b == NULL) abort();
    if (n_all == cap_all) {
        cap_all = cap_all ? 2 * cap_all : 4096;
        all = realloc(all, cap_all * sizeof *all);
        if (all == NULL) abort();
    }
    all[n_all++] = b;
    b->vaddr = vaddr;
    b->insns = insns;
    b->next = table[h];
    table[h] = b;
    return b;
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    pthread_mutex_lock(&lock);
    struct block *b = block_of(qemu_plugin_tb_vaddr(tb), (uint32_t)qemu_plugin_tb_n_insns(tb));
    pthread_mutex_unlock(&lock);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->execs, 1);
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2,
                       uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
    (void)id, (void)vcpu, (void)a2, (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
    if (num != write_nr || (uint32_t)a1 != 0xffffffffu) return;
    if ((uint32_t)a3 != MARK_BEGIN && (uint32_t)a3 != MARK_END) return;
    pthread_mutex_lock(&lock);
    if ((uint32_t)a3 == MARK_BEGIN) {
        for (size_t i = 0; i < n_all; ++i) all[i]->execs = 0;
    } else if (out != NULL) {
        uint64_t total = 0;
        fprintf(out, "round %u\n", ++rounds);
        for (size_t i = 0; i < n_all; ++i)
            if (all[i]->execs != 0) {
                fprintf(out, "%" PRIx64 " %" PRIu32 " %" PRIu64 "\n", all[i]->vaddr, all[i]->insns, all[i]->execs);
                total += all[i]->execs * all[i]->insns;
            }
        fprintf(out, "end %" PRIu64 "\n", total);
        fflush(out);
    }
    pthread_mutex_unlock(&lock);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
    const char *path = NULL;
    for (int i = 0; i < argc; ++i)
        if (strncmp(argv[i], "out=", 4) == 0) path = argv[i] + 4;
    if (path == NULL || info->system_emulation) {
        fprintf(stderr, "tb_count: usage: -plugin tb_count.so,out=FILE (user emulation only)\n");
        return -1;
    }
    /* The marks are write(2) calls: its number on the guests this is used on. */
    if (strcmp(info->target_name, "arm") == 0)
        write_nr = 4;
    else if (strcmp(info->target_name, "x86_64") == 0)
        write_nr = 1;
    else {
        fprintf(stderr, "tb_count: no write(2) number known for %s\n", info->target_name);
        return -1;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || (out = fdopen(fd, "a")) == NULL) {
        perror(path);
        return -1;
    }
    fprintf(out, "target %s\n", info->target_name);
    fflush(out);
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
    return 0;
}
