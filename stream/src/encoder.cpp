#include "encoder.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>

namespace tavrel::stream {

namespace {

// Scale and offset that bring a depth's usual range to 0..255 (floats are taken as 0..1).
std::pair<double, double> scaleTo8Bits(int nDepth) {
    switch (nDepth) {
        case CV_8S:
            return {1.0, 128.0};
        case CV_16U:
            return {1.0 / 256.0, 0.0};
        case CV_16S:
            return {1.0 / 256.0, 128.0};
        case CV_32S:
            return {1.0 / 16777216.0, 128.0};
        default:  // CV_16F, CV_32F, CV_64F
            return {255.0, 0.0};
    }
}

std::int64_t i64SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A viewer ready for a frame of at least u64MinSeq.
struct Waiter {
    std::uint64_t u64Lease = 0;
    std::shared_ptr<FrameWaiter> pWaiter;
    std::uint64_t u64MinSeq = 0;
};

// One (quality, size) with the viewers that want it. Encoded at most once per frame, by one
// encoder thread at a time. Every field but scaled is guarded by EncoderStage::m_mtx.
struct Encoding {
    explicit Encoding(EncodingKey k) : key(k) {}
    const EncodingKey key;
    std::size_t nLeases = 0;
    std::map<std::string, std::size_t, std::less<>> grLeasesByAddress;
    std::vector<Waiter> grWaiting;
    JpegRef latest;
    std::uint64_t u64Encoded = 0;
    std::uint64_t u64LastStart = 0;  // when it last got a thread: the longest waiting goes first
    bool bBusy = false;
    // Owned by the encoder thread that set bBusy, until it clears it.
    PageBuffer scaled;
};

// ---- EncodingLease

EncodingLease::EncodingLease(EncodingLease&& other) noexcept
    : m_pStage(std::exchange(other.m_pStage, nullptr)),
      m_pEncoding(std::exchange(other.m_pEncoding, nullptr)),
      m_strAddress(std::move(other.m_strAddress)),
      m_u64Id(other.m_u64Id) {}

EncodingLease& EncodingLease::operator=(EncodingLease&& other) noexcept {
    if (this != &other) {
        vReset();
        m_pStage = std::exchange(other.m_pStage, nullptr);
        m_pEncoding = std::exchange(other.m_pEncoding, nullptr);
        m_strAddress = std::move(other.m_strAddress);
        m_u64Id = other.m_u64Id;
    }
    return *this;
}

JpegRef EncodingLease::rTakeOrWait(std::uint64_t u64MinSeq, std::shared_ptr<FrameWaiter> pWaiter) {
    return m_pStage->rTakeOrWait(*this, u64MinSeq, std::move(pWaiter));
}

void EncodingLease::vCancelWait() {
    if (m_pStage != nullptr) m_pStage->vCancelWait(*this);
}

void EncodingLease::vReset() {
    if (m_pStage != nullptr) m_pStage->vRelease(*this);
}

// ---- EncoderStage

EncoderStage::EncoderStage(const Settings& settings, Counters& counters)
    : m_settings(settings),
      m_counters(counters),
      m_nThreads(nEncoderThreads(settings)),
      // One slot more for the H.264 output's thread, when there is one.
      m_store(m_nThreads + (settings.bH264() ? 1 : 0),
              static_cast<std::size_t>(std::max(settings.nWidth, 0)) *
                  static_cast<std::size_t>(std::max(settings.nHeight, 0))) {
    // OpenCV's own pool would start a thread per core on the first resize and keep them for the
    // life of the process; our encoders are the parallelism.
    cv::setNumThreads(0);
}

EncoderStage::~EncoderStage() { vStop(); }

void EncoderStage::vStart(std::function<void(EncodingKey)> fnReady) {
    m_fnReady = std::move(fnReady);
    try {
        for (unsigned i = 0; i < m_nThreads; ++i) {
            m_grthEncoders.emplace_back([this, i] {
                // Named, so that top -H and the benchmarks can tell the library's threads apart.
                pthread_setname_np(pthread_self(), "stream-encode");
                // Under overload the other encodings get fewer frames, not the default one (and
                // not the application).
                if (i > 0) {
                    const auto tid = static_cast<id_t>(::gettid());
                    errno = 0;
                    const int nNice = ::getpriority(PRIO_PROCESS, tid);
                    if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(nNice + 10, 19));
                }
                vEncoderLoop(i);
            });
        }
    } catch (...) {
        vStop();
        throw;
    }
}

void EncoderStage::vStop() {
    {
        MutexLock lk(m_mtx);
        m_bStop = true;
    }
    m_cvDefault.notify_all();
    m_cvWork.notify_all();
    for (std::thread& th : m_grthEncoders) th.join();
    m_grthEncoders.clear();
}

void EncoderStage::vPutFrame(const cv::Mat& image) {
    const int nChannels = image.channels();
    if (image.empty() || image.dims != 2 || (nChannels != 1 && nChannels != 3 && nChannels != 4)) {
        Counters::vBump(m_counters.u64FramesRejected);
        return;
    }
    {
        MutexLock lk(m_mtxPut);
        RawFrame& f = m_store.back();
        f.nWidth = image.cols;
        f.nHeight = image.rows;
        f.nChannels = nChannels;
        const std::size_t nBytes = f.nBytes();
        f.pixels.vEnsure(nBytes);  // only when frames grow
        if (image.depth() == CV_8U) {
            const std::size_t nRow = static_cast<std::size_t>(image.cols) * nChannels;
            if (image.isContinuous()) {
                std::memcpy(f.pixels.pu8Data(), image.data, nBytes);
            } else {
                for (int r = 0; r < image.rows; ++r) {
                    std::memcpy(f.pixels.pu8Data() + r * nRow, image.ptr(r), nRow);
                }
            }
        } else {
            // Converts straight into the slot: the wrapper has the slot's size and type, so
            // convertTo writes in place.
            cv::Mat dst(image.rows, image.cols, CV_MAKETYPE(CV_8U, nChannels), f.pixels.pu8Data());
            auto [dScale, dOffset] = scaleTo8Bits(image.depth());
            image.convertTo(dst, CV_8U, dScale, dOffset);
        }
        const std::int64_t i64Now = i64SteadyNs();
        const std::int64_t i64Last = m_i64LastPutNs.load(std::memory_order_relaxed);
        if (i64Last != 0) {
            const std::int64_t i64Mean = m_i64IntervalNs.load(std::memory_order_relaxed);
            const std::int64_t i64Gap = i64Now - i64Last;
            m_i64IntervalNs.store(i64Mean == 0 ? i64Gap : i64Mean + (i64Gap - i64Mean) / 8,
                                  std::memory_order_relaxed);
        }
        f.stamp.u64Seq = ++m_u64NextSeq;
        f.stamp.tpPut = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(i64Now));
        f.stamp.i64TimeUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        m_store.vPublish();
        m_i64LastPutNs.store(i64Now, std::memory_order_relaxed);
    }
    m_nLastWidth.store(image.cols, std::memory_order_relaxed);
    m_nLastHeight.store(image.rows, std::memory_order_relaxed);
    Counters::vBump(m_counters.u64FramesPut);
    if (m_fnFrameHook) m_fnFrameHook();
    // Nobody waiting: nothing to encode. A viewer that starts waiting after this load wakes the
    // encoders itself and finds this frame.
    const bool bDefault = m_nDemandDefault.load() > 0;
    const bool bOther = m_nDemandOther.load() > 0;
    if (bDefault || bOther) {
        // Taken and released so that no encoder is between its check and its wait.
        { MutexLock lk(m_mtx); }
        vWake(bOther);
    }
}

// Only the threads that may have work: the first one (the default encoding's, and any while
// nobody watches it), and the others only for encodings other than the default.
void EncoderStage::vWake(bool bOthersToo) {
    m_cvDefault.notify_one();
    if (bOthersToo) m_cvWork.notify_all();
}

bool EncoderStage::bCanEncode(const Encoding& e, std::uint64_t u64Latest) const {
    return !e.bBusy && e.nLeases > 0 && !e.grWaiting.empty() &&
           (!e.latest || e.latest->stamp.u64Seq < u64Latest);
}

Encoding* EncoderStage::pPick(unsigned nIndex) {
    const std::uint64_t u64Latest = m_store.u64LatestSeq();
    if (u64Latest == 0) return nullptr;
    auto itDefault = m_grEncodings.find(EncodingKey{});
    Encoding* pDefault = itDefault == m_grEncodings.end() ? nullptr : itDefault->second.get();
    // While anyone watches the default encoding, the first thread is its own: it never waits
    // behind a costly one, and never for CPU behind the other threads, which run at a lower
    // priority.
    const bool bDefaultWatched = pDefault != nullptr && pDefault->nLeases > 0;
    if (bDefaultWatched) {
        if (nIndex == 0) return bCanEncode(*pDefault, u64Latest) ? pDefault : nullptr;
    } else if (pDefault != nullptr && bCanEncode(*pDefault, u64Latest)) {
        return pDefault;
    }
    Encoding* pBest = nullptr;
    for (auto& [key, p] : m_grEncodings) {
        if (p.get() != pDefault && bCanEncode(*p, u64Latest) &&
            (pBest == nullptr || p->u64LastStart < pBest->u64LastStart)) {
            pBest = p.get();
        }
    }
    return pBest;
}

void EncoderStage::vEncoderLoop(unsigned nIndex) {
    std::optional<JpegEncoder> encoder;
    try {
        encoder.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "stream: \"%s\": %s\n", m_settings.strName.c_str(), e.what());
        return;
    }
    for (;;) {
        Encoding* p = nullptr;
        FrameRef frame;
        {
            MutexLock lk(m_mtx);
            lk.vWait(nIndex == 0 ? m_cvDefault : m_cvWork, [&]() TAVREL_NO_THREAD_SAFETY_ANALYSIS {
                if (m_bStop) return true;
                p = pPick(nIndex);
                return p != nullptr;
            });
            if (m_bStop) return;
            p->bBusy = true;
            p->u64LastStart = ++m_u64Starts;
            frame = m_store.take();
        }
        JpegRef jpeg;
        try {
            jpeg = rEncode(*encoder, *frame, *p);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "stream: \"%s\": %s\n", m_settings.strName.c_str(), e.what());
        }
        frame.vReset();
        JpegRef old;  // released outside the lock
        bool bReady = false;
        bool bTrim = false;
        bool bWakeOthers = false;
        const EncodingKey key = p->key;
        {
            MutexLock lk(m_mtx);
            p->bBusy = false;
            if (jpeg) {
                old = std::exchange(p->latest, std::move(jpeg));
                ++p->u64Encoded;
                Counters::vBump(m_counters.u64FramesEncoded);
            }
            bReady = !p->grWaiting.empty();
            if (p->nLeases == 0) {
                vErase(p);
                bTrim = true;
            }
            // Work this thread leaves to the others (the first one keeps to the default).
            bWakeOthers = nIndex == 0 && pPick(0) == nullptr && pPick(1) != nullptr;
        }
        if (bWakeOthers) m_cvWork.notify_all();
        if (bReady) m_fnReady(key);
        if (bTrim) vTrim();
    }
}

JpegRef EncoderStage::rEncode(JpegEncoder& encoder, const RawFrame& frame, Encoding& encoding) {
    const std::uint8_t* pu8 = frame.pixels.pu8Data();
    int nWidth = frame.nWidth;
    int nHeight = frame.nHeight;
    int nStride = frame.nWidth * frame.nChannels;
    const EncodingKey& key = encoding.key;
    if (key.nWidth > 0) {
        // Never larger than the frame, even when frames shrank after the viewer asked.
        const int nW = std::min(key.nWidth, nWidth);
        const int nH = std::min(key.nHeight, nHeight);
        if (nW != nWidth || nH != nHeight) {
            const cv::Mat src(nHeight, nWidth, CV_MAKETYPE(CV_8U, frame.nChannels),
                              const_cast<std::uint8_t*>(pu8));
            const std::size_t nRow = static_cast<std::size_t>(nW) * frame.nChannels;
            encoding.scaled.vEnsure(nRow * static_cast<std::size_t>(nH));
            // A header on our own memory: resize writes into it instead of allocating.
            cv::Mat dst(nH, nW, src.type(), encoding.scaled.pu8Data());
            cv::resize(src, dst, dst.size(), 0, 0, cv::INTER_AREA);
            pu8 = encoding.scaled.pu8Data();
            nWidth = nW;
            nHeight = nH;
            nStride = static_cast<int>(nRow);
        }
    }
    JpegRef jpeg = m_pool.acquire(JpegEncoder::nMaxSize(nWidth, nHeight, frame.nChannels));
    const std::size_t nSize = encoder.nEncode(
        pu8, nWidth, nStride, nHeight, frame.nChannels, std::clamp(key.nQuality, 1, 100),
        JpegPool::pu8Writable(*jpeg), JpegPool::nCapacity(*jpeg));
    JpegPool::vSetSize(*jpeg, nSize);
    jpeg->stamp = frame.stamp;
    jpeg->nWidth = nWidth;
    jpeg->nHeight = nHeight;
    return jpeg;
}

EncodingLease EncoderStage::lease(EncodingKey key, std::string_view address, LeaseRefusal& eWhy) {
    eWhy = LeaseRefusal::kNone;
    MutexLock lk(m_mtx);
    auto it = m_grEncodings.find(key);
    Encoding* p = it == m_grEncodings.end() ? nullptr : it->second.get();
    const bool bDefault = key.bIsDefault();
    const bool bFirstLease = p == nullptr || p->nLeases == 0;
    const bool bFirstForAddress =
        p == nullptr || p->grLeasesByAddress.find(address) == p->grLeasesByAddress.end();
    auto itAddress = m_grPerAddress.find(address);
    if (!bDefault) {
        if (bFirstLease && m_nExtraEncodings >= m_settings.nMaxEncodings) {
            eWhy = LeaseRefusal::kTooManyEncodings;
        } else if (bFirstForAddress && itAddress != m_grPerAddress.end() &&
                   itAddress->second >= m_settings.nMaxEncodingsPerAddress) {
            eWhy = LeaseRefusal::kTooManyForAddress;
        } else if (bFirstForAddress && m_settings.nMaxEncodingsPerAddress == 0) {
            eWhy = LeaseRefusal::kTooManyForAddress;
        }
        if (eWhy != LeaseRefusal::kNone) {
            Counters::vBump(m_counters.u64EncodingsRefused);
            return {};
        }
    }
    if (p == nullptr)
        p = m_grEncodings.emplace(key, std::make_unique<Encoding>(key)).first->second.get();
    if (bFirstLease && !bDefault) ++m_nExtraEncodings;
    if (bFirstForAddress) {
        p->grLeasesByAddress.emplace(std::string(address), 0);
        if (!bDefault) {
            if (itAddress == m_grPerAddress.end()) {
                itAddress = m_grPerAddress.emplace(std::string(address), 0).first;
            }
            ++itAddress->second;
        }
    }
    ++p->grLeasesByAddress.find(address)->second;
    ++p->nLeases;
    EncodingLease lease;
    lease.m_pStage = this;
    lease.m_pEncoding = p;
    lease.m_strAddress = std::string(address);
    lease.m_u64Id = ++m_u64NextLease;
    return lease;
}

void EncoderStage::vRelease(EncodingLease& lease) {
    std::vector<Waiter> grGone;  // may hold the last reference to a session: outside the lock
    JpegRef old;
    bool bTrim = false;
    {
        MutexLock lk(m_mtx);
        Encoding* p = lease.m_pEncoding;
        auto& w = p->grWaiting;
        auto itGone = std::partition(w.begin(), w.end(),
                                     [&](const Waiter& x) { return x.u64Lease != lease.m_u64Id; });
        rDemand(p->key).fetch_sub(static_cast<int>(w.end() - itGone));
        std::move(itGone, w.end(), std::back_inserter(grGone));
        w.erase(itGone, w.end());
        auto itAddress = p->grLeasesByAddress.find(lease.m_strAddress);
        if (--itAddress->second == 0) {
            p->grLeasesByAddress.erase(itAddress);
            if (!p->key.bIsDefault()) {
                auto it = m_grPerAddress.find(lease.m_strAddress);
                if (--it->second == 0) m_grPerAddress.erase(it);
            }
        }
        if (--p->nLeases == 0) {
            if (!p->key.bIsDefault()) --m_nExtraEncodings;
            // The frame it holds goes back to the pool now; the encoding itself goes as soon as
            // no encoder works on it.
            old = std::move(p->latest);
            if (!p->bBusy) vErase(p);
            bTrim = true;
        }
        lease.m_pStage = nullptr;
        lease.m_pEncoding = nullptr;
    }
    grGone.clear();
    old.reset();
    if (bTrim) vTrim();
}

void EncoderStage::vErase(Encoding* p) { m_grEncodings.erase(p->key); }

void EncoderStage::vTrim() {
    std::size_t nLive = 0;
    {
        MutexLock lk(m_mtx);
        nLive = m_grEncodings.size();
    }
    // Each live encoding needs its latest frame, the one being written and one per viewer
    // still sending an older one; a couple spare covers the usual case.
    m_pool.vKeepFree(2 * nLive + 2);
    m_store.vTrim();
}

JpegRef EncoderStage::rTakeOrWait(EncodingLease& lease, std::uint64_t u64MinSeq,
                                  std::shared_ptr<FrameWaiter> pWaiter) {
    bool bWake = false;
    {
        MutexLock lk(m_mtx);
        Encoding& e = *lease.m_pEncoding;
        if (e.latest && e.latest->stamp.u64Seq >= u64MinSeq) return e.latest;
        e.grWaiting.push_back(Waiter{lease.m_u64Id, std::move(pWaiter), u64MinSeq});
        rDemand(e.key).fetch_add(1);
        bWake = bCanEncode(e, m_store.u64LatestSeq());
    }
    if (bWake) vWake(!lease.m_pEncoding->key.bIsDefault());
    return {};
}

void EncoderStage::vCancelWait(EncodingLease& lease) {
    std::vector<Waiter> grGone;  // may hold the last reference to a session: outside the lock
    MutexLock lk(m_mtx);
    auto& w = lease.m_pEncoding->grWaiting;
    auto it = std::partition(w.begin(), w.end(),
                             [&](const Waiter& x) { return x.u64Lease != lease.m_u64Id; });
    rDemand(lease.m_pEncoding->key).fetch_sub(static_cast<int>(w.end() - it));
    std::move(it, w.end(), std::back_inserter(grGone));
    w.erase(it, w.end());
}

void EncoderStage::vDeliver(EncodingKey key) {
    // The scratch list is taken, not used in place: a session released below may run code
    // that comes back into the stage.
    std::vector<Waiter> grReady;
    grReady.swap(m_grReady);
    JpegRef jpeg;
    {
        MutexLock lk(m_mtx);
        auto it = m_grEncodings.find(key);
        if (it == m_grEncodings.end() || !it->second->latest) return;
        Encoding& e = *it->second;
        jpeg = e.latest;
        auto itReady = std::partition(e.grWaiting.begin(), e.grWaiting.end(), [&](const Waiter& w) {
            return w.u64MinSeq > jpeg->stamp.u64Seq;
        });
        std::move(itReady, e.grWaiting.end(), std::back_inserter(grReady));
        rDemand(e.key).fetch_sub(static_cast<int>(e.grWaiting.end() - itReady));
        e.grWaiting.erase(itReady, e.grWaiting.end());
    }
    // vOnFrame only starts operations; it never comes back here.
    for (Waiter& w : grReady) w.pWaiter->vOnFrame(jpeg);
    grReady.clear();
    if (m_grReady.capacity() < grReady.capacity()) m_grReady.swap(grReady);
}

nlohmann::json EncoderStage::jEncodings() const {
    nlohmann::json j = nlohmann::json::array();
    MutexLock lk(m_mtx);
    for (const auto& [key, p] : m_grEncodings) {
        if (p->nLeases == 0) continue;
        j.push_back({{keys::kQuality, key.nQuality},
                     {keys::kWidth, key.nWidth},
                     {keys::kHeight, key.nHeight},
                     {keys::kViewers, p->nLeases},
                     {keys::kFramesEncoded, p->u64Encoded}});
    }
    return j;
}

}  // namespace tavrel::stream
