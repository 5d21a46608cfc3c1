/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A host that uses APR itself and loads and unloads the library again and
 * again, as a plug-in host does. Prints the memory in use before and after
 * the cycles; forks once the library is gone.
 *
 *   dlopen_host LIBRARY CYCLES
 *   dlopen_host LIBRARY closing    a thread sets user "bob"; once a byte
 *                                  arrives on standard input the library is
 *                                  closed ("closed" printed), then the
 *                                  call's result is printed when it returns
 *
 * Every cycle makes one call (a delete of a user nobody has), so the
 * library's context is used, not only created. The library is never
 * unloaded: after the cycles it must still be loaded ("resident" printed).
 * Exit status 0 when every call and the fork succeeded.
 */
#include <apr_general.h>

#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* The process's private writable memory, heap and anonymous mappings
 * alike (APR may take its pools' memory with mmap rather than malloc), as
 * /proc/self/maps lists it: under qemu-user that is the emulated program's
 * own, where /proc/self/status would tell the emulator's. */
static long data_in_use(void) {
    FILE *maps = fopen("/proc/self/maps", "re");
    char line[512];
    long total = 0;
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL) {
        unsigned long start, end;
        char perms[8];
        if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3 &&
            strcmp(perms, "rw-p") == 0 && strstr(line, "[stack") == NULL)
            total += (long)(end - start);
    }
    if (maps != NULL)
        fclose(maps);
    return maps != NULL ? total : -1;
}

static int cycle(const char *library) {
    void *lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    int (*user_delete)(const char *, int) =
        (int (*)(const char *, int))dlsym(lib, "digest_user_delete");
    int rc = user_delete == NULL || user_delete("nobody", 0) != 0;
    if (dlclose(lib) != 0) {
        fprintf(stderr, "dlclose: %s\n", dlerror());
        return 1;
    }
    return rc;
}

typedef int (*user_set_fn)(const char *, const char *, int);

static void *call_set(void *set) {
    return (void *)(long)((user_set_fn)set)("bob", "pw", 0);
}

/* dlclose while a call is in progress, waiting for the lock another
 * process holds: the call must come back whenever that lock is given. */
static int close_while_calling(const char *library) {
    void *lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    void *set = lib != NULL ? dlsym(lib, "digest_user_set") : NULL;
    pthread_t thread;
    if (set == NULL || pthread_create(&thread, NULL, call_set, set) != 0)
        return 1;
    char byte;
    if (read(0, &byte, 1) != 1 || dlclose(lib) != 0)
        return 1;
    printf("closed\n");
    fflush(stdout);
    void *rc = NULL;
    if (pthread_join(thread, &rc) != 0)
        return 1;
    printf("%ld\n", (long)rc);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3)
        return 2;
    const char *library = argv[1];
    if (strcmp(argv[2], "closing") == 0)
        return close_while_calling(library);
    int cycles = atoi(argv[2]);
    if (apr_initialize() != APR_SUCCESS)
        return 3;
    /* The loader's own caches settle in the first few cycles. */
    for (int i = 0; i < 20; ++i)
        if (cycle(library) != 0)
            return 4;
    long before = data_in_use();
    for (int i = 0; i < cycles; ++i)
        if (cycle(library) != 0)
            return 4;
    long after = data_in_use();
    printf("%ld %ld %s\n", before, after,
           dlopen(library, RTLD_NOW | RTLD_NOLOAD) != NULL ? "resident" : "unloaded");
    fflush(stdout);

    /* The library's fork handlers are still there, and still work. */
    pid_t pid = fork();
    if (pid < 0)
        return 5;
    if (pid == 0)
        _exit(0);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 6;
    apr_terminate();
    return 0;
}
