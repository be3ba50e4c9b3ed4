// A small program that makes each kind of call the FailCalls library counts
// once, in a fixed order, so that the library's own test can see which call
// failed and how. It runs in a directory that the test prepared (the files
// "old", "x1", "l-src", "e1", "u1", "u2" and the directory "olddir") and
// prints one line per step on standard output: its label and the errno it
// ended with (0 for success). Calls the library must not count come first:
// opening without creating, writing from a second thread, and its own
// output, which goes to a pipe.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

static int fd = -1;

static void Report(const char *label, int failed) {
  char line[128];
  int len = snprintf(line, sizeof line, "%s %d\n", label, failed ? errno : 0);
  if (len > 0 && write(1, line, (size_t)len) != len)
    _exit(3);
}

static void *Elsewhere(void *unused) {
  (void)unused;
  Report("thread-write", write(fd, "t", 1) != 1);
  return NULL;
}

int main(void) {
  fd = open("old", O_RDWR);
  Report("open-existing-plain", fd < 0);
  pthread_t thread;
  if (pthread_create(&thread, NULL, Elsewhere, NULL) != 0 || pthread_join(thread, NULL) != 0)
    return 2;

  struct iovec parts[2] = {{"wr", 2}, {"itev", 4}};
  Report("open-new", open("new", O_WRONLY | O_CREAT | O_EXCL, 0644) < 0);
  Report("write", write(fd, "hello", 5) != 5);
  Report("pwrite", pwrite(fd, "there", 5, 5) != 5);
  Report("writev", writev(fd, parts, 2) != 6);
  Report("fsync", fsync(fd) != 0);
  Report("fdatasync", fdatasync(fd) != 0);
  Report("shrink", ftruncate(fd, 1) != 0);
  Report("grow", ftruncate(fd, 100000) != 0);
  Report("rename", rename("old", "renamed") != 0);
  Report("renameat2", renameat2(AT_FDCWD, "x1", AT_FDCWD, "x2", RENAME_NOREPLACE) != 0);
  Report("mkdir", mkdir("dir", 0755) != 0);
  Report("link", link("l-src", "l-dst") != 0);
  Report("symlink", symlink("l-src", "s-link") != 0);
  Report("open-existing-create", open("e1", O_WRONLY | O_CREAT, 0644) < 0);
  Report("unlink", unlink("u1") != 0);
  Report("unlinkat", unlinkat(AT_FDCWD, "u2", 0) != 0);
  Report("rmdir", rmdir("olddir") != 0);
  Report("fchmod", fchmod(fd, 0600) != 0);
  return 0;
}
