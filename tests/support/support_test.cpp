// The support library's own faults would hide everyone else's: a buffer check
// that never fires, or a capture that loses a thread's output or leaves
// standard output redirected.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/buffer_check.h"
#include "testsupport/gtest_support.h"
#include "testsupport/stdout_capture.h"
#include "testsupport/unique_fd.h"

namespace {

using namespace tavrel::test;

constexpr uint32_t kSize = 4096;
alignas(64) unsigned char g_slots[4][kSize];

// Rules that every buffer from good() meets: four slots of kSize bytes, each expected to carry
// exactly kSize bytes of image. slotOf does no range check of its own, so it relies on being asked
// for indices 0 to 3 only.
BufferRules rules(uint32_t u32Memory) {
    BufferRules r;
    r.u32Count = 4;
    r.u32Memory = u32Memory;
    r.optBytesUsed = kSize;
    r.slotOf = [](uint32_t i) -> std::optional<BufferSlot> {
        return BufferSlot{g_slots[i], kSize};
    };
    return r;
}

// A buffer as a sound driver dequeues it.
v4l2_buffer good(uint32_t u32Memory, uint32_t index = 1, uint32_t seq = 5, long usec = 100) {
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = u32Memory;
    b.field = V4L2_FIELD_NONE;
    b.bytesused = kSize;
    b.length = kSize;
    // A memory-mapped buffer must carry the MAPPED flag and a user-pointer buffer must not. The
    // cases UnmappedMmap and MappedUserPointer each turn this one bit round.
    b.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
              (u32Memory == V4L2_MEMORY_MMAP ? V4L2_BUF_FLAG_MAPPED : 0);
    if (u32Memory == V4L2_MEMORY_USERPTR)
        b.m.userptr = reinterpret_cast<unsigned long>(g_slots[index]);
    b.sequence = seq;
    b.timestamp.tv_sec = 1;
    b.timestamp.tv_usec = usec;
    return b;
}

// One way to spoil a sound buffer. spoil edits the buffer in place just before it is checked, and
// memory picks both the rules and the kind of buffer.
struct FaultCase : tavrel::test::NamedCase {
    uint32_t memory;
    std::function<void(v4l2_buffer&)> spoil;
    const char* problem;   // the start of the first problem reported
    size_t nProblems = 1;  // a payload beyond the buffer is also not the image
};

class OneFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(OneFault, IsReportedInWords) {
    const FaultCase& c = GetParam();
    BufferChecker chk(rules(c.memory));
    // The first buffer also sets the baseline for order: sequence 5 at 100 microseconds. The next
    // one, with 6 and 200, would pass as well, so whatever is reported comes from spoil alone.
    ASSERT_TRUE(chk.grCheck(good(c.memory)).empty()) << "a sound buffer passes";
    v4l2_buffer b = good(c.memory, 2, 6, 200);
    c.spoil(b);
    const auto problems = chk.grCheck(b);
    ASSERT_EQ(problems.size(), c.nProblems) << ::testing::PrintToString(problems);
    // rfind with position 0 can match only at the start, so this is a test for a prefix and the
    // rest of the wording stays free.
    EXPECT_EQ(problems[0].rfind(c.problem, 0), 0u) << problems[0];
    EXPECT_EQ(chk.grProblems().size(), c.nProblems);
    // The checker's own list adds the frame's number, counted from one: the sound buffer was frame
    // 1, the spoilt one is frame 2.
    EXPECT_EQ(chk.grProblems()[0], "frame 2: " + problems[0]);
}

constexpr uint32_t kUser = V4L2_MEMORY_USERPTR;
constexpr uint32_t kMmap = V4L2_MEMORY_MMAP;

// The last two cases need the sound buffer that went before: SequenceBack sends 4 after 5, and
// TimestampBack sends 99 microseconds after 100 within the same second. The others break a rule
// that one buffer can break by itself.
INSTANTIATE_TEST_SUITE_P(
    Table, OneFault,
    ::testing::Values(
        FaultCase{"IndexNotGranted", kMmap, [](v4l2_buffer& b) { b.index = 4; }, "index 4"},
        FaultCase{"Type", kUser, [](v4l2_buffer& b) { b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT; },
                  "type"},
        FaultCase{"Memory", kMmap, [](v4l2_buffer& b) { b.memory = V4L2_MEMORY_DMABUF; }, "memory"},
        FaultCase{"Field", kUser, [](v4l2_buffer& b) { b.field = V4L2_FIELD_INTERLACED; }, "field"},
        FaultCase{"BytesusedOverLength", kMmap, [](v4l2_buffer& b) { b.bytesused = kSize + 1; },
                  "bytesused 4097 > length 4096", 2},
        FaultCase{"BytesusedNotTheImage", kMmap, [](v4l2_buffer& b) { b.bytesused = 10; },
                  "bytesused 10, image"},
        FaultCase{"StillQueued", kUser, [](v4l2_buffer& b) { b.flags |= V4L2_BUF_FLAG_QUEUED; },
                  "flags"},
        FaultCase{"StillDone", kMmap, [](v4l2_buffer& b) { b.flags |= V4L2_BUF_FLAG_DONE; },
                  "flags"},
        FaultCase{"MappedUserPointer", kUser,
                  [](v4l2_buffer& b) { b.flags |= V4L2_BUF_FLAG_MAPPED; }, "flags"},
        FaultCase{"UnmappedMmap", kMmap, [](v4l2_buffer& b) { b.flags &= ~V4L2_BUF_FLAG_MAPPED; },
                  "flags"},
        FaultCase{"Error", kUser, [](v4l2_buffer& b) { b.flags |= V4L2_BUF_FLAG_ERROR; }, "flags"},
        FaultCase{"CopiedTimestamp", kUser,
                  [](v4l2_buffer& b) {
                      // The timestamp type is a field of several bits, not a single flag. The old
                      // type has to be cleared first, or MONOTONIC and COPY would be mixed into a
                      // third value.
                      b.flags =
                          (b.flags & ~V4L2_BUF_FLAG_TIMESTAMP_MASK) | V4L2_BUF_FLAG_TIMESTAMP_COPY;
                  },
                  "flags"},
        FaultCase{"LengthNotTheSlot", kMmap, [](v4l2_buffer& b) { b.length = kSize + 1; },
                  "length 4097, slot 2"},
        FaultCase{"UserPointerOfAnotherSlot", kUser,
                  [](v4l2_buffer& b) { b.m.userptr = reinterpret_cast<unsigned long>(g_slots[3]); },
                  "userptr"},
        FaultCase{"SequenceBack", kMmap, [](v4l2_buffer& b) { b.sequence = 4; },
                  "sequence 4 after 5"},
        FaultCase{"TimestampBack", kUser, [](v4l2_buffer& b) { b.timestamp.tv_usec = 99; },
                  "timestamp"}),
    tavrel::test::caseName());

// The second buffer repeats both sequence 5 and the stamp of 100, which gives two problems under
// strict order and none otherwise. The repeat is counted in either mode, and the reported frame
// still counts among the three. The jump from 5 to 9 is no problem even when order is strict.
TEST(BufferOrder, RepeatsPassOnlyWhenOrderIsNotStrict) {
    for (const bool bStrict : {false, true}) {
        BufferRules r = rules(kMmap);
        r.bStrictOrder = bStrict;
        BufferChecker chk(r);
        EXPECT_TRUE(chk.grCheck(good(kMmap, 0, 5, 100)).empty());
        // vivid's late tick: the same number again, the same stamp.
        EXPECT_EQ(chk.grCheck(good(kMmap, 1, 5, 100)).size(), bStrict ? 2u : 0u);
        EXPECT_TRUE(chk.grCheck(good(kMmap, 2, 9, 300)).empty());
        EXPECT_EQ(chk.nRepeats(), 1);
        EXPECT_EQ(chk.u32FirstSeq(), 5u);
        EXPECT_EQ(chk.u32LastSeq(), 9u);
        EXPECT_EQ(chk.nFrames(), 3);
    }
}

TEST(BufferOrder, UnsetTimestampIsAProblem) {
    // The zero stamp is on the first buffer this checker sees, so it cannot fail for running
    // backwards; being unset is the fault. The same buffer with its stamp passes in OneFault.
    BufferChecker chk(rules(kUser));
    v4l2_buffer b = good(kUser);
    b.timestamp = timeval{};
    EXPECT_FALSE(gtest::BufferPasses(chk, b));
}

// Names the file behind descriptor 1 by its inode number, so a test can tell whether the
// descriptor leads to the same file as before, which its number alone would not show.
ino_t inoStdout() {
    struct stat st {};
    fstat(STDOUT_FILENO, &st);
    return st.st_ino;
}

// The expected text depends on the order in which bytes reach the file, not only on the order of
// the calls. All threads share one stdio buffer, while write() goes round it.
TEST(StdoutCapture, TakesEveryWriterAndPutsStandardOutputBack) {
    const ino_t before = inoStdout();
    StdoutCapture cap;
    EXPECT_TRUE(cap.bCapturing());
    printf("printf ");
    puts("puts");
    std::thread([] {
        printf("thread\n");
        // This flush also pushes out what printf and puts left in the shared buffer. Without it
        // the raw write below could reach the file ahead of all three. The join then keeps the
        // thread's text before that write.
        fflush(stdout);
    }).join();
    ASSERT_EQ(::write(STDOUT_FILENO, "write\n", 6), 6);
    printf("unflushed");  // still in stdio's buffer when the capture ends
    const std::string text = cap.strText();
    EXPECT_FALSE(cap.bCapturing());
    EXPECT_EQ(text, "printf puts\nthread\nwrite\nunflushed");
    EXPECT_EQ(inoStdout(), before);
    EXPECT_EQ(cap.strText(), text) << "a second read returns the same text";
}

TEST(StdoutCapture, HoldsMoreThanAPipeWithoutBlockingTheWriter) {
    // 1023 characters and a newline make 1024 bytes, and 1024 such lines make 1048576 bytes, far
    // beyond the 64 KiB a Linux pipe holds by default. Nothing reads until strText(), so a pipe
    // would stop the writer for good; a file just grows.
    const std::string line(1023, 'x');
    StdoutCapture cap;
    for (int i = 0; i < 1024; ++i) printf("%s\n", line.c_str());
    EXPECT_EQ(cap.strText().size(), 1024u * 1024u);
}

struct RunCase : tavrel::test::NamedCase {
    std::function<void()> fn;
    const char* kind;
    const char* what;
};

class Run : public ::testing::TestWithParam<RunCase> {};

// The function prints first and throws afterwards, so the text must survive the unwinding.
// std::logic_error is the base of std::invalid_argument but matches neither of the specific
// handlers in run(), which is why it ends up as plain "exception".
TEST_P(Run, KeepsWhatWasPrintedAndThrown) {
    const RunCase& c = GetParam();
    const Outcome o = run([&] {
        printf("before\n");
        c.fn();
    });
    EXPECT_EQ(o.out, "before\n");
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.what, c.what);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Run,
    ::testing::Values(
        RunCase{"Returns", [] {}, "", ""},
        RunCase{"InvalidArgument", [] { throw std::invalid_argument("a"); }, "invalid_argument",
                "a"},
        RunCase{"RuntimeError", [] { throw std::runtime_error("b"); }, "runtime_error", "b"},
        RunCase{"OtherException", [] { throw std::logic_error("c"); }, "exception", "c"}),
    tavrel::test::caseName());

// F_GETFD fails with EBADF when the number names no open descriptor. Any other failure still means
// that it is open.
bool bOpen(int nFd) { return fcntl(nFd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    int nFd = -1;
    {
        UniqueFd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(a.bValid());
        nFd = a.nGet();
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a.bValid());
        EXPECT_EQ(b.nGet(), nFd);
        UniqueFd c;
        // The descriptor has now gone from a to b to c. At the end of the block c is destroyed
        // first and closes it; b and a hold nothing by then, so there is no second close.
        c = std::move(b);
        EXPECT_TRUE(bOpen(nFd));
    }
    // This works only because nothing here opens a descriptor in between: the system hands out the
    // lowest free number, so nFd could soon name another file.
    EXPECT_FALSE(bOpen(nFd)) << "the last owner closes it";

    UniqueFd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // nRelease() gives up ownership without closing, so the vReset() that follows has nothing to
    // close and the test must close the descriptor itself.
    const int nKept = d.nRelease();
    d.vReset();
    EXPECT_TRUE(bOpen(nKept)) << "a released descriptor is the caller's";
    ::close(nKept);
}

}  // namespace
