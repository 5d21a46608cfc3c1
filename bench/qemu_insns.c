/* SPDX-License-Identifier: Apache-2.0 */
/* A qemu-user plugin that counts the guest instructions a program executes
 * and prints "guest instructions: N" to stderr at its exit: the armhf
 * counterpart of callgrind's total for authfile_count. Every translated
 * block adds its number of instructions each time it runs (an inline add,
 * no callback); a block left early by a fault would count in full, which
 * these programs do not do. Built for the host by scripts/bench.
 *
 * With the argument profile=FILE it also writes, for every block that ran,
 * "address instructions runs" in hex and decimal, for a profile by
 * function (scripts/bench --profile-armhf maps the addresses to symbols).
 *
 * Debian ships qemu-user with plugin support but without the plugin
 * header, so the few entry points used are declared here as QEMU's plugin
 * interface (version 1, QEMU 7) defines them. */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op,
                                              void *ptr, uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

/* The programs counted run one thread, so one counter serves. */
static uint64_t executed;

/* For a profile: every translated block, with how often it ran. */
struct block {
    uint64_t vaddr;
    uint64_t insns;
    uint64_t runs;
    struct block *next;
};
static const char *profile_path;
static struct block *blocks;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed, n);
    if (profile_path == NULL)
        return;
    struct block *b = calloc(1, sizeof *b);
    if (b == NULL)
        return;
    b->vaddr = qemu_plugin_tb_vaddr(tb);
    b->insns = n;
    b->next = blocks;
    blocks = b;
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->runs, 1);
}

static void report(qemu_plugin_id_t id, void *userdata) {
    (void)id;
    (void)userdata;
    fprintf(stderr, "guest instructions: %" PRIu64 "\n", executed);
    FILE *out = profile_path != NULL ? fopen(profile_path, "w") : NULL;
    for (struct block *b = blocks; out != NULL && b != NULL; b = b->next)
        if (b->runs > 0)
            fprintf(out, "%" PRIx64 " %" PRIu64 " %" PRIu64 "\n", b->vaddr, b->insns, b->runs);
    if (out != NULL)
        fclose(out);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const qemu_info_t *info, int argc,
                                                               char **argv) {
    (void)info;
    for (int i = 0; i < argc; ++i)
        if (strncmp(argv[i], "profile=", 8) == 0)
            profile_path = argv[i] + 8;
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, report, NULL);
    return 0;
}
