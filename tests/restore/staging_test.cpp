// The race of a user who owns the folder of a share's image: they swap the image with a link to a
// root-only image (renameat2 RENAME_EXCHANGE, in a loop) while another of their processes keeps
// entering the share's directory. The mount tool opens the image by its path and follows the
// link when the swap wins; the mount is then taken down, but only a mount made out of the user's
// reach and moved into place once verified keeps them from reading the wrong disc meanwhile.
#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../ops/ops_fixture.hpp"

namespace ops_test {
namespace {

constexpr unsigned kUser = 65534;
const std::string kFolder = "/mnt/HD/HD_a2/user";
const std::string kImage = kFolder + "/public.img";
const std::string kLink = kFolder + "/swap";

// A process of the user that swaps the image and the link until it is killed.
pid_t start_swapper() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUser, kUser, kUser) != 0 ||
            ::setresuid(kUser, kUser, kUser) != 0)
            ::_exit(2);
        // Pauses of varying length: the swap must fall now before the check, now between the
        // check and the mount tool's open.
        for (unsigned i = 0;; ++i) {
            ::syscall(SYS_renameat2, AT_FDCWD, kImage.c_str(), AT_FDCWD, kLink.c_str(), RENAME_EXCHANGE);
            ::usleep((i * 7919) % 1500);
        }
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

class StagingTest : public OpsTest {
  protected:
    void TearDown() override {
        stop(swapper_);
        if (reader_ > 0) ::kill(reader_, SIGKILL);
        OpsTest::TearDown();
    }
    pid_t swapper_ = -1;
    pid_t reader_ = -1;
};

TEST_F(StagingTest, AUserSwappingTheImageNeverReadsTheRootOnlyImage) {
    ASSERT_EQ(sandbox::run("mkdir -m 0700 /mnt/HD/HD_a2/private"), 0);
    image("/mnt/HD/HD_a2/private/secret.img", "SECRET");
    ASSERT_EQ(sandbox::run("mkdir -m 0755 " + kFolder), 0);
    image(kImage, "public");
    ASSERT_EQ(::symlink("/mnt/HD/HD_a2/private/secret.img", kLink.c_str()), 0);
    ASSERT_EQ(sandbox::run("chown -h 65534:65534 " + kFolder + " " + kImage + " " + kLink), 0);
    ASSERT_EQ(::mkdir("/mnt/isoMount/pub", 0755), 0);
    seed("HD_a2", {Share{.name = "pub", .path = kImage, .mount_path = "/mnt/isoMount/pub"}});

    // The reader enters the share's directory again and again with shell builtins only, so that
    // it looks as often as it can; it notes each disc it reads.
    std::string pid;
    ASSERT_EQ(sandbox::run("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '"
                           "while :; do line=; read -r line < /mnt/isoMount/pub/hello.txt; case \"$line\" in "
                           "SECRET*) echo leak >> /tmp/leak;; public*) : > /tmp/seen;; esac; done' "
                           ">/dev/null 2>&1 & echo $!",
                           &pid),
              0);
    reader_ = std::stoi(pid);
    swapper_ = start_swapper();

    int mounted = 0, refused = 0, replaced = 0;
    auto note_refusal = [&] {
        ++refused;
        if (std::string(isoMount_last_error()).find("was replaced while it was being mounted") != std::string::npos)
            ++replaced;
    };
    // Until both ways were taken often enough (most rounds end at the check, which sees the link).
    for (int round = 0; round < 5000 && (mounted < 20 || replaced < 40); ++round) {
        SCOPED_TRACE(round);
        if (round % 3 == 2) {
            // The add takes the same road.
            seed("HD_a2", {});
            auto rec = record("pub", kImage);
            if (isoMount__addShare(rec.get()) == 1)
                ++mounted;
            else
                note_refusal();
            seed("HD_a2", {Share{.name = "pub", .path = kImage, .mount_path = "/mnt/isoMount/pub"}});
        } else {
            isoMountHealth *r = isoMount__restore(0, nullptr, nullptr);
            ASSERT_NE(r, nullptr);
            if (r->failed == 0)
                ++mounted;
            else
                note_refusal();
            Free_isoMountHealth(r);
        }
        // Down again behind the library's back (detached: the reader may be inside), and the
        // directory back for the next round.
        ::umount2("/mnt/isoMount/pub", MNT_DETACH);
        ::mkdir("/mnt/isoMount/pub", 0755);
        ASSERT_FALSE(sandbox::exists("/tmp/leak")) << "the user read the root-only image";
    }
    stop(swapper_);
    swapper_ = -1;
    // Both ways were taken: rounds whose image was the user's own, and rounds whose swap came
    // between the check and the mount (the mount held the root-only image and was taken down).
    EXPECT_GE(mounted, 20) << refused << " refused, " << replaced << " of them replaced after the check";
    EXPECT_GE(replaced, 40) << refused << " refused, " << mounted << " mounted";

    // The reader does read the share once its own image is mounted for good.
    struct stat st {};
    if (::lstat(kImage.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, kImage.c_str(), AT_FDCWD, kLink.c_str(), RENAME_EXCHANGE), 0);
    }
    ::unlink("/tmp/seen");
    isoMountHealth *r = isoMount__restore(0, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->failed, 0);
    Free_isoMountHealth(r);
    for (int i = 0; i < 300 && !sandbox::exists("/tmp/seen"); ++i) ::usleep(10 * 1000);
    EXPECT_TRUE(sandbox::exists("/tmp/seen"));
    EXPECT_FALSE(sandbox::exists("/tmp/leak"));
    ::kill(reader_, SIGKILL);
    reader_ = -1;
    // Nothing stays staged.
    EXPECT_NE(sandbox::run("grep -q ' /run/isomount/staging/mount\\.' /proc/self/mountinfo"), 0);
}

}  // namespace
}  // namespace ops_test
