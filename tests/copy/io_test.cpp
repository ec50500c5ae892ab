// Reads and writes that survive signals, whole-count reads and writes, and the copy loop between
// descriptors: the 4096-byte chunks, the size limit, the discarding mode and the failures.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "common/io.hpp"
#include "common/raii.hpp"
#include "copy_support.hpp"
#include "isomount.h"
#include "sandbox.hpp"

namespace {

using copytest::at;
using copytest::bytes;
using copytest::CopyTest;

volatile sig_atomic_t g_caught = 0;
void on_usr1(int) { g_caught = g_caught + 1; }

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
    ~Pipe() {
        close_read();
        close_write();
    }
    int r() const { return fd[0]; }
    int w() const { return fd[1]; }
    void close_read() { reset(fd[0]); }
    void close_write() { reset(fd[1]); }
    static void reset(int &f) {
        if (f >= 0) ::close(f);
        f = -1;
    }
};

void set_nonblocking(int fd, bool on) {
    int fl = ::fcntl(fd, F_GETFL);
    ASSERT_GE(fl, 0);
    ASSERT_EQ(::fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)), 0);
}

void fill_pipe(int wfd) {
    set_nonblocking(wfd, true);
    const std::string chunk(4096, 'f');
    while (::write(wfd, chunk.data(), chunk.size()) > 0) {
    }
    set_nonblocking(wfd, false);
}

// Whether process `pid` sleeps in a kernel function whose name contains `where`; where the kernel
// hides that name, any interruptible sleep counts.
bool sleeping_in(pid_t pid, const char *where) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string wchan = sandbox::read_file(proc + "/wchan");
    if (!wchan.empty() && wchan != "0") return wchan.find(where) != std::string::npos;
    std::string stat = sandbox::read_file(proc + "/stat");
    auto paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 3, ") S") == 0;
}

// Forks a helper that waits until this process is blocked in `where`, sends it SIGUSR1 (whose
// handler has no SA_RESTART), gives it time to take the signal and then runs `then`. Returns the
// helper's pid; it exits 0, or 2 when it never saw this process block.
pid_t interrupt_when_blocked(const char *where, const std::function<void()> &then) {
    const pid_t parent = ::getpid();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        seen = sleeping_in(parent, where);
        if (!seen) ::usleep(1000);
    }
    if (!seen) ::_exit(2);
    ::kill(parent, SIGUSR1);
    ::usleep(100 * 1000);
    then();
    ::_exit(0);
}

int wait_helper(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SignalTest : public CopyTest {
  protected:
    void SetUp() override {
        CopyTest::SetUp();
        g_caught = 0;
    }
    copytest::SignalAction usr1_{SIGUSR1, on_usr1, 0};
};

// One signal was taken while the call blocked; the call then failed with EINTR (the raw call)
// or went on to its full result.
void expect_outcome(pid_t helper, ssize_t n, int err, bool interrupted, ssize_t full) {
    ASSERT_EQ(wait_helper(helper), 0) << "the call was never seen blocked";
    EXPECT_EQ(g_caught, 1);
    EXPECT_EQ(n, interrupted ? -1 : full);
    if (interrupted) {
        EXPECT_EQ(err, EINTR);
    }
}

// The raw call is the control: it shows that the signal really arrives while the call blocks,
// so the wrapped calls below are tested against an interruption and not a lucky ordering.
TEST_F(SignalTest, ReadsResumeAfterASignalDuringABlockingPipeRead) {
    struct Case {
        const char *name;
        std::function<ssize_t(int, char *)> call;  // reads "hello" from the descriptor
        bool interrupted;                            // expects -1/EINTR instead of the data
        bool fills_buf;                              // false: the data is discarded
    };
    const Case cases[] = {
        {"read (control)", [](int fd, char *b) { return ::read(fd, b, 5); }, true, true},
        {"safe_read", [](int fd, char *b) { return safe_read(fd, b, 5); }, false, true},
        {"full_read", [](int fd, char *b) { return full_read(fd, b, 5); }, false, true},
        {"copyfd_eof", [](int fd, char *) { return static_cast<ssize_t>(copyfd_eof(fd, -1, 5)); }, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_caught = 0;
        Pipe p;
        pid_t helper = interrupt_when_blocked("pipe_read", [&] { (void)!::write(p.w(), "hello", 5); });
        char buf[8] = {};
        errno = 0;
        ssize_t n = c.call(p.r(), buf);
        int err = errno;
        expect_outcome(helper, n, err, c.interrupted, 5);
        if (c.fills_buf && !c.interrupted) {
            EXPECT_EQ(std::string(buf, 5), "hello");
        }
    }
}

TEST_F(SignalTest, WritesResumeAfterASignalDuringABlockingPipeWrite) {
    struct Case {
        const char *name;
        ssize_t (*call)(int, const void *, size_t);
        bool interrupted;
    };
    const Case cases[] = {
        {"write (control)", ::write, true},
        {"safe_write", safe_write, false},
        {"full_write", full_write, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_caught = 0;
        Pipe p;
        fill_pipe(p.w());
        pid_t helper = interrupt_when_blocked("pipe_write", [&] {
            p.close_write();  // the helper's copy, or its drain would never see the end
            char sink[4096];
            while (::read(p.r(), sink, sizeof sink) > 0) {
            }
        });
        errno = 0;
        ssize_t n = c.call(p.w(), "x", 1);
        int err = errno;
        p.close_write();  // lets the helper's drain end
        expect_outcome(helper, n, err, c.interrupted, 1);
    }
}

TEST_F(CopyTest, OtherErrorsAreReturnedAtOnce) {
    copytest::SignalAction no_sigpipe(SIGPIPE, SIG_IGN);
    Pipe empty;
    set_nonblocking(empty.r(), true);
    Pipe no_reader;
    no_reader.close_read();
    char buf[16];
    struct Case {
        const char *name;
        std::function<ssize_t()> call;
        int err;
    };
    const Case cases[] = {
        {"read of an empty non-blocking pipe", [&] { return safe_read(empty.r(), buf, sizeof buf); }, EAGAIN},
        {"read of a closed descriptor", [&] { return safe_read(-1, buf, sizeof buf); }, EBADF},
        {"write to a pipe without reader", [&] { return safe_write(no_reader.w(), "x", 1); }, EPIPE},
        {"write to a closed descriptor", [&] { return safe_write(-1, "x", 1); }, EBADF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.err);
    }
}

TEST_F(CopyTest, FullReadStopsOnlyAtEndOfInput) {
    const std::string content = bytes(60);
    sandbox::write_file(at("f60"), content);
    isomount::Fd fd(::open(at("f60").c_str(), O_RDONLY | O_CLOEXEC));
    char buf[100];
    EXPECT_EQ(full_read(fd.get(), buf, sizeof buf), 60);
    EXPECT_EQ(std::string(buf, 60), content);
    EXPECT_EQ(full_read(fd.get(), buf, sizeof buf), 0);
}

TEST_F(CopyTest, FullReadGathersPiecesThatArriveLater) {
    Pipe p;
    const std::string pieces = bytes(300, 7);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        p.close_read();
        for (int i = 0; i < 3; ++i) {
            ::usleep(20 * 1000);
            if (::write(p.w(), pieces.data() + 100 * i, 100) != 100) ::_exit(1);
        }
        ::_exit(0);
    }
    p.close_write();
    char got[400];
    EXPECT_EQ(full_read(p.r(), got, 300), 300);
    EXPECT_EQ(std::string(got, 300), pieces);
    EXPECT_EQ(full_read(p.r(), got, 100), 0);  // the writer is gone: end of input
    EXPECT_EQ(wait_helper(pid), 0);
}

TEST_F(CopyTest, WholeCountCallsReportTheBytesDoneBeforeAnError) {
    // A non-blocking pipe gives a short transfer followed by EAGAIN; that is the only way to get
    // a real error after some bytes have gone through.
    char buf[100];
    std::string big(1 << 20, 'w');
    struct Case {
        const char *name;
        std::function<ssize_t(Pipe &)> call;
        std::function<ssize_t(Pipe &)> expected;
    };
    const Case cases[] = {
        {"read after 60 of 100 bytes",
         [&](Pipe &p) {
             EXPECT_EQ(::write(p.w(), big.data(), 60), 60);
             return full_read(p.r(), buf, sizeof buf);
         },
         [](Pipe &) { return ssize_t{60}; }},
        {"read with nothing there", [&](Pipe &p) { return full_read(p.r(), buf, sizeof buf); },
         [](Pipe &) { return ssize_t{-1}; }},
        {"write of more than the pipe holds", [&](Pipe &p) { return full_write(p.w(), big.data(), big.size()); },
         [](Pipe &p) { return static_cast<ssize_t>(::fcntl(p.w(), F_GETPIPE_SZ)); }},
        {"write to a full pipe",
         [&](Pipe &p) {
             (void)full_write(p.w(), big.data(), big.size());
             return full_write(p.w(), big.data(), big.size());
         },
         [](Pipe &) { return ssize_t{-1}; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pipe p;
        set_nonblocking(p.r(), true);
        set_nonblocking(p.w(), true);
        errno = 0;
        ssize_t n = c.call(p);
        EXPECT_EQ(n, c.expected(p));
        if (n < 0) {
            EXPECT_EQ(errno, EAGAIN);
        }
    }
}

TEST_F(CopyTest, ZeroCountsMakeNoSystemCall) {
    // A call on an invalid descriptor would fail with EBADF.
    char buf[1];
    EXPECT_EQ(full_read(-1, buf, 0), 0);
    EXPECT_EQ(full_write(-1, buf, 0), 0);
}

// A SOCK_SEQPACKET socket returns one message per read and drops what does not fit the ask, so
// what arrives shows exactly how many bytes each read asked for. Message i is bytes(size, i);
// after the last one the input ends.
struct Messages {
    int sv[2] = {-1, -1};
    explicit Messages(const std::vector<std::size_t> &sizes) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            std::string m = bytes(sizes[i], static_cast<unsigned>(i));
            EXPECT_EQ(::send(sv[1], m.data(), m.size(), 0), static_cast<ssize_t>(m.size()));
        }
        ::shutdown(sv[1], SHUT_WR);
    }
    ~Messages() {
        ::close(sv[0]);
        ::close(sv[1]);
    }
    int in() const { return sv[0]; }
    ssize_t next_size() const {
        char rest[16384];
        return ::recv(sv[0], rest, sizeof rest, 0);
    }
};

TEST_F(CopyTest, ReadsAskForAtMost4096BytesOrTheRemainingLimit) {
    struct Case {
        const char *name;
        std::vector<std::size_t> sizes;
        int64_t limit;
        std::vector<std::size_t> taken;  // bytes expected from each message, in order
        ssize_t next_left;               // size of the next unread message, 0 for end of input
    };
    const Case cases[] = {
        {"no limit", {10000, 100}, 0, {4096, 100}, 0},
        {"limit 5000 reads 4096, then 904", {8000, 8000, 8000}, 5000, {4096, 904}, 8000},
        {"limit of one chunk", {4096, 4096}, 4096, {4096}, 4096},
        {"limit beyond the input", {3000}, 10000, {3000}, 0},
        {"negative limit is no limit", {5000, 5000}, -1, {4096, 4096}, 0},
        {"most negative limit", {5000}, INT64_MIN, {4096}, 0},
        {"limit above 32 bits", {5000, 10}, (int64_t{1} << 32) + 1, {4096, 10}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Messages msgs(c.sizes);
        const std::string out_path = at("out");
        isomount::Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        std::string expected;
        for (std::size_t i = 0; i < c.taken.size(); ++i)
            expected += bytes(c.sizes[i], static_cast<unsigned>(i)).substr(0, c.taken[i]);

        EXPECT_EQ(copyfd_eof(msgs.in(), out.get(), c.limit), static_cast<int>(expected.size()));
        EXPECT_EQ(sandbox::read_file(out_path), expected);
        EXPECT_EQ(msgs.next_size(), c.next_left);
    }
}

TEST_F(CopyTest, NegativeDestinationReadsCountsAndDiscards) {
    Messages msgs({3000, 5000});
    EXPECT_EQ(copyfd_eof(msgs.in(), -1, 0), 3000 + 4096);
    EXPECT_EQ(msgs.next_size(), 0);
}

TEST_F(CopyTest, LimitOnARegularFileLeavesTheRestUnread) {
    const std::string content = bytes(10000);
    sandbox::write_file(at("src"), content);
    struct Case {
        int64_t limit;
        int result;
    };
    for (const Case c : {Case{10000, 10000}, Case{5000, 5000}, Case{20000, 10000}, Case{0, 10000}}) {
        SCOPED_TRACE(c.limit);
        isomount::Fd src(::open(at("src").c_str(), O_RDONLY | O_CLOEXEC));
        isomount::Fd dst(::open(at("dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        EXPECT_EQ(copyfd_eof(src.get(), dst.get(), c.limit), c.result);
        EXPECT_EQ(::lseek(src.get(), 0, SEEK_CUR), c.result);
        EXPECT_EQ(sandbox::read_file(at("dst")), content.substr(0, static_cast<std::size_t>(c.result)));
    }
}

TEST_F(CopyTest, CopyLoopFailures) {
    copytest::SignalAction no_sigpipe(SIGPIPE, SIG_IGN);
    sandbox::write_file(at("src"), bytes(5000));
    sandbox::write_file(at("dst"), "");
    Pipe no_reader;
    no_reader.close_read();
    struct Case {
        const char *name;
        int src_flags;  // -1: no source descriptor at all
        std::function<int()> dst;
    };
    const Case cases[] = {
        {"negative source", -1, [] { return ::open(at("dst").c_str(), O_WRONLY | O_CLOEXEC); }},
        {"source not readable", O_WRONLY, [] { return ::open(at("dst").c_str(), O_WRONLY | O_CLOEXEC); }},
        {"destination not writable", O_RDONLY, [] { return ::open(at("dst").c_str(), O_RDONLY | O_CLOEXEC); }},
        {"destination pipe without reader", O_RDONLY, [&] { return ::dup(no_reader.w()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        isomount::Fd src(c.src_flags < 0 ? -1 : ::open(at("src").c_str(), c.src_flags | O_CLOEXEC));
        isomount::Fd dst(c.dst());
        ASSERT_GE(dst.get(), 0);
        EXPECT_EQ(copyfd_eof(c.src_flags < 0 ? -5 : src.get(), dst.get(), 0), -1);
        EXPECT_EQ(sandbox::read_file(at("dst")), "");
    }
}

}  // namespace

namespace {

// The whole-file read of every reader of a stored file: every size around the chunk, a limit
// met exactly and passed, a pipe (no size to reserve), a descriptor that cannot be read.
TEST(ReadFileTest, ReadsToTheEndWithinItsLimit) {
    sandbox::reset();
    struct Row {
        std::size_t size;
        std::size_t limit;
        bool read;
    } rows[] = {{0, SIZE_MAX, true},      {1, SIZE_MAX, true},  {16384, SIZE_MAX, true}, {16385, SIZE_MAX, true},
                {100000, 100000, true},   {100001, 100000, false}, {5, 4, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.size);
        std::string text(row.size, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
        isomount::Fd fd(::open("/tmp/read-file", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ASSERT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
        std::string out = "left over";
        errno = 0;
        EXPECT_EQ(isomount::read_file(fd.get(), &out, row.limit), row.read);
        if (row.read) {
            EXPECT_EQ(out, text);
        } else {
            EXPECT_EQ(errno, EFBIG);
        }
    }

    Pipe p;
    ASSERT_EQ(::write(p.w(), "through a pipe", 14), 14);
    p.close_write();
    std::string out;
    EXPECT_TRUE(isomount::read_file(p.r(), &out));
    EXPECT_EQ(out, "through a pipe");

    isomount::Fd dir(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    errno = 0;
    EXPECT_FALSE(isomount::read_file(dir.get(), &out));
    EXPECT_EQ(errno, EISDIR);
}

}  // namespace
