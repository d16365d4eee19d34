// Buffer slots, the driver's buffer request and the buffers' memory.
#include "helpers.h"

namespace v4lcamtest {
namespace {

// One way for bStart() to fail. script runs on a camera that is already set up, so the fault
// strikes the start and not the steps before it. kind, message and out are compared whole with
// what run() returns.
struct InitCase : tavrel::test::NamedCase {
    v4lcam::eMemType type;
    std::function<void(v4l2model::Device&)> script;
    const char* kind;
    const char* message;
    const char* out;
};

class InitMemFails : public DeviceTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitMemFails, ThrowsBeforeAnythingIsQueued) {
    const InitCase& c = GetParam();
    // The count is for the whole process, so the test compares against its value at the start
    // instead of zero.
    const size_t liveBefore = tavrelCudaLiveAllocations();
    {
        auto cam = ready(c.type);
        c.script(*dev);
        const Outcome o = run([&] { cam->bStart(); });
        // Clears an armed allocation failure that the start did not use up, so that it cannot hit
        // a later allocation or another test.
        tavrelCudaFailNextAllocations(0);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(o.what, c.message);
        EXPECT_EQ(o.out, c.out);
        EXPECT_FALSE(cam->streaming());
        // No buffer may have been handed to the driver by the time of the failure, since the
        // driver could otherwise write into memory that is about to be released.
        EXPECT_EQ(dev->count(code(VIDIOC_QBUF)), 0u);
        EXPECT_EQ(dev->count(code(VIDIOC_STREAMON)), 0u);
    }
    // Checked after the block, because a failed start may leave some slots filled until the camera
    // is destroyed.
    EXPECT_EQ(tavrelCudaLiveAllocations(), liveBefore);
    EXPECT_EQ(dev->liveMappings(), 0u);
}

// InitCase stores only the pointer from c_str(), so this string must live as long as the tests
// that compare with it.
const std::string kEbusyText = strerror(EBUSY);

// The camera wants 12 buffers and takes no other number: 4 and 16 are refused with the same text.
// failAt() counts from zero, so QuerybufFails strikes the fourth query and MmapFailsAtFive the
// sixth mapping. The line in ManagedAllocationFails shows that the size, 1280 * 800 = 1024000, is
// printed before the first allocation is tried.
INSTANTIATE_TEST_SUITE_P(
    Table, InitMemFails,
    ::testing::Values(
        InitCase{"UserptrNotSupported", v4lcam::eMTUserptr,
                 [](v4l2model::Device& d) { d.setUserptrSupported(false); }, "invalid_argument",
                 "video device does not support requested memory type", ""},
        InitCase{"MmapNotSupported", v4lcam::eMTmmap,
                 [](v4l2model::Device& d) { d.setMmapSupported(false); }, "invalid_argument",
                 "video device does not support requested memory type", ""},
        InitCase{"ReqbufsBusy", v4lcam::eMTUserptr,
                 [](v4l2model::Device& d) { d.failNext(code(VIDIOC_REQBUFS), EBUSY); },
                 "invalid_argument", kEbusyText.c_str(), "initMem()\n"},
        InitCase{"FourGranted", v4lcam::eMTUserptr,
                 [](v4l2model::Device& d) { d.setGrantedBuffers(4); }, "invalid_argument",
                 "insufficient buffers", ""},
        InitCase{"SixteenGranted", v4lcam::eMTmmap,
                 [](v4l2model::Device& d) { d.setGrantedBuffers(16); }, "invalid_argument",
                 "insufficient buffers", ""},
        InitCase{"QuerybufFails", v4lcam::eMTmmap,
                 [](v4l2model::Device& d) { d.failAt(code(VIDIOC_QUERYBUF), 3, EINVAL); },
                 "invalid_argument", "Failed to query buffer", ""},
        InitCase{"MmapFailsAtFive", v4lcam::eMTmmap,
                 [](v4l2model::Device& d) { d.failAt(v4l2model::kMmap, 5, ENOMEM); },
                 "runtime_error", "Failed mapping buffer", ""},
        InitCase{"ManagedAllocationFails", v4lcam::eMTUserptr,
                 [](v4l2model::Device&) { tavrelCudaFailNextAllocations(1); }, "runtime_error",
                 "Failed allocating vidoe buffer", "Allocating 1024000 byte buffers\n"}),
    tavrel::test::caseName());

TEST_F(DeviceTest, MappingFailureKeepsTheSlotsMappedSoFarUntilDestruction) {
    auto cam = ready(v4lcam::eMTmmap);
    dev->failAt(v4l2model::kMmap, 5, ENOMEM);
    EXPECT_EQ(run([&] { cam->bStart(); }).what, "Failed mapping buffer");
    // Calls 0 to 4 succeeded and call 5 failed, so slots 0 to 4 hold mappings. The failed start
    // does not undo them; that is left to the destructor.
    EXPECT_EQ(dev->liveMappings(), 5u);
    for (uint32_t i = 0; i < 5; ++i) EXPECT_NE(cam->slot(i).m_pMem, nullptr);
    EXPECT_EQ(cam->slot(5).m_pMem, nullptr);
    // The slot is already marked as mapped although its mapping failed, so the type alone does not
    // tell whether a slot holds memory. The null pointer does.
    EXPECT_EQ(cam->slot(5).m_eType, v4lcam::eMTmmap);
    run([&] { cam.reset(); });
    EXPECT_EQ(dev->liveMappings(), 0u);
}

class UserptrSizes : public DeviceTest, public ::testing::WithParamInterface<uint32_t> {};

// With 4 KiB pages, 1 becomes 4096, 4097 becomes 8192, 1000001 becomes 1003520 (245 pages), and
// 1024000 stays as it is, being exactly 250 pages.
TEST_P(UserptrSizes, BuffersAreWholePagesAndQueuedWithTheRoundedLength) {
    const uint32_t sizeimage = GetParam();
    // Has to come before ready(), because the camera knows its image size as soon as ready()
    // returns.
    dev->update([&](v4l2model::Config& c) {
        c.adjustFormat = [sizeimage](v4l2_pix_format& p) { p.sizeimage = sizeimage; };
    });
    auto cam = ready();
    ASSERT_EQ(cam->imgSize(), static_cast<int>(sizeimage));
    const Outcome o = run([&] { cam->bStart(); });
    ASSERT_EQ(o.what, "");
    // The printed size is the driver's own figure, while the slots and the queued lengths below
    // use the rounded one.
    EXPECT_EQ(o.out, "Allocating " + std::to_string(sizeimage) + " byte buffers\n");
    const auto q = dev->calls(code(VIDIOC_QBUF));
    ASSERT_EQ(q.size(), 12u);
    const size_t page = static_cast<size_t>(getpagesize());
    for (uint32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(cam->slot(i).m_nSize, pageRound(sizeimage));
        // Allocated slots carry eMTNone; eMTmmap marks those that came from a mapping.
        EXPECT_EQ(cam->slot(i).m_eType, v4lcam::eMTNone);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(cam->slot(i).m_pMem) % page, 0u);
        EXPECT_EQ(q[i].index, i);
        EXPECT_EQ(q[i].memory, static_cast<uint32_t>(V4L2_MEMORY_USERPTR));
        EXPECT_EQ(q[i].userptr, reinterpret_cast<uintptr_t>(cam->slot(i).m_pMem));
        EXPECT_EQ(q[i].length, pageRound(sizeimage));
    }
}

// 1280x800 GREY is a whole number of 4 KiB pages; the others are not.
INSTANTIATE_TEST_SUITE_P(Table, UserptrSizes, ::testing::Values(1024000u, 1u, 1000001u, 4097u));

// The odd size shows that this path does no page rounding of its own: the slot takes whatever
// length the driver reports for the buffer.
TEST_F(DeviceTest, MmapSlotsMapExactlyWhatQuerybufReports) {
    dev->update([](v4l2model::Config& c) {
        c.adjustFormat = [](v4l2_pix_format& p) { p.sizeimage = 1000001; };
    });
    auto cam = ready(v4lcam::eMTmmap);
    const Outcome o = run([&] { cam->bStart(); });
    ASSERT_EQ(o.what, "");
    EXPECT_EQ(o.out, "");  // nothing to allocate
    // Both logs are copied before the loop, since the loop sends VIDIOC_QUERYBUF requests of its
    // own, which must not count among the twelve.
    const auto qb = dev->calls(code(VIDIOC_QUERYBUF));
    const auto maps = dev->calls(v4l2model::kMmap);
    ASSERT_EQ(qb.size(), 12u);
    ASSERT_EQ(maps.size(), 12u);
    v4l2_buffer b{};
    for (uint32_t i = 0; i < 12; ++i) {
        // The driver writes its answer into b, so it is cleared before each request to keep the
        // last buffer's values out of the next one.
        b = {};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        ASSERT_EQ(cam->xioctl(static_cast<int>(VIDIOC_QUERYBUF), &b), 0);
        EXPECT_EQ(maps[i].index, i);
        EXPECT_EQ(maps[i].offset, b.m.offset);
        EXPECT_EQ(maps[i].length, b.length);
        EXPECT_EQ(cam->slot(i).m_nSize, b.length);
        EXPECT_EQ(cam->slot(i).m_eType, v4lcam::eMTmmap);
        EXPECT_EQ(static_cast<uint32_t>(maps[i].value),
                  static_cast<uint32_t>(PROT_READ | PROT_WRITE));
        EXPECT_TRUE(maps[i].flags & MAP_SHARED);
    }
    const auto q = dev->calls(code(VIDIOC_QBUF));
    ASSERT_EQ(q.size(), 12u);
    for (const auto& c : q) {
        EXPECT_EQ(c.memory, static_cast<uint32_t>(V4L2_MEMORY_MMAP));
        // For memory-mapped buffers the driver knows the size itself, so the camera leaves the
        // length at zero. In user-pointer mode it has to send it.
        EXPECT_EQ(c.length, 0u);
    }
}

class Restart : public DeviceTest, public ::testing::WithParamInterface<v4lcam::eMemType> {};

// Left open by the design: a restart releases the old memory first.
TEST_P(Restart, ReleasesTheOldMemoryBeforeAskingForNewBuffers) {
    const size_t liveBefore = tavrelCudaLiveAllocations();
    auto cam = started(GetParam());
    // Stopping keeps the memory, so the second bStart() begins with twelve full slots.
    cam->bStop();
    // Drops the calls of the first start, so the unmaps counted below belong to the restart.
    dev->clearLog();
    const Outcome o = run([&] { cam->bStart(); });
    ASSERT_EQ(o.what, "");
    EXPECT_TRUE(cam->streaming());
    // Only user-pointer mode allocates: 12 buffers there and none with mapping, where 12 live
    // mappings take their place. Twice as many would mean that the first set had leaked.
    const size_t expectLive = GetParam() == v4lcam::eMTmmap ? 0 : 12;
    EXPECT_EQ(tavrelCudaLiveAllocations(), liveBefore + expectLive);
    EXPECT_EQ(dev->liveMappings(), GetParam() == v4lcam::eMTmmap ? 12u : 0u);
    if (GetParam() == v4lcam::eMTmmap) {
        const auto calls = dev->calls();
        size_t unmaps = 0;
        for (const auto& c : calls) {
            // Only unmaps ahead of the buffer request are counted. Were some of the old mappings
            // released later, the sum would fall short of 12.
            if (c.request == code(VIDIOC_REQBUFS)) break;
            unmaps += c.request == v4l2model::kMunmap;
        }
        EXPECT_EQ(unmaps, 12u);
    }
    // A restart whose buffer request fails holds nothing.
    cam->bStop();
    dev->failNext(code(VIDIOC_REQBUFS), EIO);
    EXPECT_EQ(run([&] { cam->bStart(); }).what, strerror(EIO));
    // The old memory went before the request failed and no new memory came, so the count is back
    // at its starting value.
    EXPECT_EQ(tavrelCudaLiveAllocations(), liveBefore);
    EXPECT_EQ(dev->liveMappings(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Restart, ::testing::Values(v4lcam::eMTUserptr, v4lcam::eMTmmap));

TEST(MemBuff, AllocRoundsToPagesAndFreeReleasesOnce) {
    const size_t page = static_cast<size_t>(getpagesize());
    const size_t liveBefore = tavrelCudaLiveAllocations();
    {
        Cam::memBuff b;
        EXPECT_TRUE(b.alloc(1));
        EXPECT_EQ(b.m_nSize, page);
        EXPECT_EQ(b.len(), page);
        EXPECT_EQ(b.buf(), b.m_pMem);
        EXPECT_EQ(b.m_eType, v4lcam::eMTNone);
        // A second alloc() on a full buffer lets go of the first block: the live count rises by
        // one in all, not by two.
        EXPECT_TRUE(b.alloc(1280 * 800));
        EXPECT_EQ(b.m_nSize, pageRound(1280 * 800));
        EXPECT_EQ(tavrelCudaLiveAllocations(), liveBefore + 1);
        b.free();
        EXPECT_EQ(b.m_pMem, nullptr);
        EXPECT_EQ(b.m_nSize, 0u);
        b.free();  // empty: no effect
        EXPECT_EQ(tavrelCudaLiveAllocations(), liveBefore);
        EXPECT_TRUE(b.alloc(10));
    }  // the destructor releases what is left
    EXPECT_EQ(tavrelCudaLiveAllocations(), liveBefore);
}

TEST(MemBuff, ZeroBytesGetNoMemory) {
    Cam::memBuff b;
    b.alloc(0);
    EXPECT_EQ(b.m_nSize, 0u);
    // Nothing to hold is shown as a null pointer and size zero, the same state that free() leaves
    // behind.
    EXPECT_EQ(b.m_pMem, nullptr);
}

TEST(MemBuff, AllocationFailureIsReportedAsFalse) {
    Cam::memBuff b;
    tavrelCudaFailNextAllocations(1);
    EXPECT_FALSE(b.alloc(4096));
    EXPECT_EQ(b.m_pMem, nullptr);
}

TEST(MemBuff, FailedMappingLeavesNothingToRelease) {
    Cam::memBuff b;
    // Descriptor -1 makes the mapping fail. mmap() reports failure as MAP_FAILED, which is not
    // null, so the slot must end up with a null pointer or free() would try to unmap a bad
    // address.
    EXPECT_FALSE(b.mapm(-1, 0, 4096));
    EXPECT_EQ(b.m_eType, v4lcam::eMTmmap);
    EXPECT_EQ(b.m_pMem, nullptr);
    b.free();
    EXPECT_EQ(b.m_pMem, nullptr);
}

TEST_F(DeviceTest, FreeMemReleasesEverySlot) {
    const size_t liveBefore = tavrelCudaLiveAllocations();
    auto cam = started();
    cam->bStop();
    EXPECT_EQ(tavrelCudaLiveAllocations(), liveBefore + 12);
    cam->freeMem();
    EXPECT_EQ(tavrelCudaLiveAllocations(), liveBefore);
    // The pointers are cleared as well as the memory released, so the destructor, which runs after
    // this, finds nothing to release twice.
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(cam->slot(i).m_pMem, nullptr);
}

}  // namespace
}  // namespace v4lcamtest
