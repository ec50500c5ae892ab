/* Preloaded into the power-cut test's control run only: every fsync, fdatasync, syncfs and sync
 * returns success without reaching the disk, so the test shows that it sees the loss of data
 * that the store's flushes prevent. Never built into anything that is installed. */
#include <unistd.h>

int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
int syncfs(int fd) { (void)fd; return 0; }
void sync(void) {}
