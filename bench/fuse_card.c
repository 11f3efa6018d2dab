/* An emulated SD card for bench/run: one file, "card", served through FUSE
 * one request at a time, each request charged its bytes at a set rate, as a
 * card that takes (and gives) RATE bytes a second would.
 *   fuse_card BACKING RATE_BYTES_PER_SECOND MOUNTPOINT
 * BACKING is the card's store (a sparse file, best in memory: /dev/shm); its
 * size is the card's size. The file is served with direct_io, so no page
 * cache sits in front of it: every write and read reaches this program and
 * pays the rate. A card's time is a clock of its own: a request starts when
 * the request before it is done (or when it comes, if the card is idle) and
 * ends its bytes / RATE seconds later; the answer waits for that moment.
 * fsync has nothing more to do: the charged time is the card's write.
 * Runs in the foreground on one thread until unmounted (fusermount3 -u). */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char kName[] = "/card";
static int g_backing = -1;
static off_t g_size = 0;
static double g_rate = 0;       /* bytes a second */
static double g_busy_until = 0; /* the card's clock, CLOCK_MONOTONIC seconds */
/* What the card served, told when it is unmounted. */
static unsigned long long g_read_bytes, g_read_requests, g_written_bytes, g_write_requests;

static double now_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The moment a request of BYTES that comes now is done. */
static double charge(size_t bytes) {
    double start = now_seconds();
    if (start < g_busy_until) start = g_busy_until;
    g_busy_until = start + (double)bytes / g_rate;
    return g_busy_until;
}

static void wait_until(double moment) {
    double left = moment - now_seconds();
    if (left <= 0) return;
    struct timespec t;
    t.tv_sec = (time_t)left;
    t.tv_nsec = (long)((left - (double)t.tv_sec) * 1e9);
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

static void* card_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    /* Up to 1 MiB a request, as the kernel allows. */
    if (conn->max_write < 1048576) conn->max_write = 1048576;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->use_ino = 0;
    return NULL;
}

static int card_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (strcmp(path, kName) != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = g_size;
    st->st_blksize = 4096;
    st->st_blocks = g_size / 512;
    return 0;
}

static int card_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                        struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, kName + 1, NULL, 0, 0);
    return 0;
}

static int card_open(const char* path, struct fuse_file_info* fi) {
    if (strcmp(path, kName) != 0) return -ENOENT;
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

static int card_read(const char* path, char* buf, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    if (offset >= g_size) return 0;
    if ((off_t)size > g_size - offset) size = (size_t)(g_size - offset);
    const double done = charge(size);
    ssize_t got = pread(g_backing, buf, size, offset);
    if (got < 0) return -errno;
    g_read_bytes += (unsigned long long)got;
    g_read_requests++;
    wait_until(done);
    return (int)got;
}

static int card_write(const char* path, const char* buf, size_t size, off_t offset,
                      struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    if (offset >= g_size) return -ENOSPC;
    if ((off_t)size > g_size - offset) size = (size_t)(g_size - offset);
    const double done = charge(size);
    ssize_t put = pwrite(g_backing, buf, size, offset);
    if (put < 0) return -errno;
    g_written_bytes += (unsigned long long)put;
    g_write_requests++;
    wait_until(done);
    return (int)put;
}

/* A card has a fixed size: only its own size is accepted. */
static int card_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    return size == g_size ? 0 : -EPERM;
}

static int card_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    (void)datasync;
    (void)fi;
    return 0;
}

static void card_destroy(void* data) {
    (void)data;
    fprintf(stderr, "fuse_card: read %llu bytes in %llu requests, wrote %llu bytes in %llu requests\n",
            g_read_bytes, g_read_requests, g_written_bytes, g_write_requests);
}

static const struct fuse_operations kOperations = {
    .init = card_init,
    .destroy = card_destroy,
    .getattr = card_getattr,
    .readdir = card_readdir,
    .open = card_open,
    .read = card_read,
    .write = card_write,
    .truncate = card_truncate,
    .fsync = card_fsync,
};

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: fuse_card BACKING RATE_BYTES_PER_SECOND MOUNTPOINT\n");
        return 2;
    }
    g_rate = strtod(argv[2], NULL);
    if (!(g_rate > 0)) {
        fprintf(stderr, "fuse_card: the rate must be above 0 bytes a second\n");
        return 2;
    }
    g_backing = open(argv[1], O_RDWR);
    if (g_backing < 0) {
        perror(argv[1]);
        return 1;
    }
    struct stat st;
    if (fstat(g_backing, &st) != 0) {
        perror(argv[1]);
        return 1;
    }
    g_size = st.st_size;
    /* One thread (-s): one request at a time; in the foreground (-f) so the
     * bench holds its process. */
    char* args[] = {argv[0], "-f", "-s", argv[3], NULL};
    return fuse_main(4, args, &kOperations, NULL);
}
