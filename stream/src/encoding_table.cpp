#include "encoding_table.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "mutex_lock.h"

namespace tavrel::stream {

EncodingTable::EncodingTable(const Settings& settings, Counters& counters, FrameStore& store,
                             JpegPool& pool)
    : m_settings(settings), m_counters(counters), m_store(store), m_pool(pool) {}

void EncodingTable::vClose() {
    {
        MutexLock lk(m_mtx);
        m_bClosed = true;
    }
    m_cvDefault.notify_all();
    m_cvWork.notify_all();
}

void EncodingTable::vWakeForFrame() {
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
void EncodingTable::vWake(bool bOthersToo) {
    m_cvDefault.notify_one();
    if (bOthersToo) m_cvWork.notify_all();
}

bool EncodingTable::bCanEncode(const Encoding& e, std::uint64_t u64Latest) const {
    return !e.bBusy && e.nLeases > 0 && !e.grWaiting.empty() &&
           (!e.latest || e.latest->stamp.u64Seq < u64Latest);
}

Encoding* EncodingTable::pPick(unsigned nIndex) {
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

Encoding* EncodingTable::pAwaitWork(unsigned nIndex, FrameRef& frame) {
    Encoding* p = nullptr;
    MutexLock lk(m_mtx);
    lk.vWait(nIndex == 0 ? m_cvDefault : m_cvWork, [&]() TAVREL_NO_THREAD_SAFETY_ANALYSIS {
        if (m_bClosed) return true;
        p = pPick(nIndex);
        return p != nullptr;
    });
    if (m_bClosed) return nullptr;
    p->bBusy = true;
    p->u64LastStart = ++m_u64Starts;
    frame = m_store.take();
    return p;
}

WorkDone EncodingTable::doneWork(unsigned nIndex, Encoding& e, JpegRef jpeg) {
    WorkDone done;
    bool bWakeOthers = false;
    {
        MutexLock lk(m_mtx);
        e.bBusy = false;
        if (jpeg) {
            done.old = std::exchange(e.latest, std::move(jpeg));
            ++e.u64Encoded;
            Counters::vBump(m_counters.u64FramesEncoded);
        }
        done.bReady = !e.grWaiting.empty();
        if (e.nLeases == 0) {
            vErase(&e);
            done.bTrim = true;
        }
        // Work this thread leaves to the others (the first one keeps to the default).
        bWakeOthers = nIndex == 0 && pPick(0) == nullptr && pPick(1) != nullptr;
    }
    if (bWakeOthers) m_cvWork.notify_all();
    return done;
}

EncodingLease EncodingTable::lease(EncodingKey key, std::string_view address, LeaseRefusal& eWhy) {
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
    lease.m_pTable = this;
    lease.m_pEncoding = p;
    lease.m_strAddress = std::string(address);
    lease.m_u64Id = ++m_u64NextLease;
    return lease;
}

template <class Pred>
void EncodingTable::vTakeWaiters(Encoding& e, Pred bTaken, std::vector<Waiter>& grOut) {
    auto& w = e.grWaiting;
    auto it = std::partition(w.begin(), w.end(), [&](const Waiter& x) { return !bTaken(x); });
    rDemand(e.key).fetch_sub(static_cast<int>(w.end() - it));
    std::move(it, w.end(), std::back_inserter(grOut));
    w.erase(it, w.end());
}

void EncodingTable::vRelease(EncodingLease& lease) {
    std::vector<Waiter> grGone;  // may hold the last reference to a session: outside the lock
    JpegRef old;
    bool bTrim = false;
    {
        MutexLock lk(m_mtx);
        Encoding* p = lease.m_pEncoding;
        vTakeWaiters(
            *p, [&](const Waiter& x) { return x.u64Lease == lease.m_u64Id; }, grGone);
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
        lease.m_pTable = nullptr;
        lease.m_pEncoding = nullptr;
    }
    grGone.clear();
    old.reset();
    if (bTrim) vTrim();
}

void EncodingTable::vErase(Encoding* p) { m_grEncodings.erase(p->key); }

void EncodingTable::vTrim() {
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

JpegRef EncodingTable::rTakeOrWait(EncodingLease& lease, std::uint64_t u64MinSeq,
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

void EncodingTable::vCancelWait(EncodingLease& lease) {
    std::vector<Waiter> grGone;  // may hold the last reference to a session: outside the lock
    MutexLock lk(m_mtx);
    vTakeWaiters(
        *lease.m_pEncoding, [&](const Waiter& x) { return x.u64Lease == lease.m_u64Id; }, grGone);
}

void EncodingTable::vDeliver(EncodingKey key) {
    // The scratch list is taken, not used in place: a session released below may run code
    // that comes back into the table.
    std::vector<Waiter> grReady;
    grReady.swap(m_grReady);
    JpegRef jpeg;
    {
        MutexLock lk(m_mtx);
        auto it = m_grEncodings.find(key);
        if (it == m_grEncodings.end() || !it->second->latest) return;
        Encoding& e = *it->second;
        jpeg = e.latest;
        vTakeWaiters(
            e, [&](const Waiter& w) { return w.u64MinSeq <= jpeg->stamp.u64Seq; }, grReady);
    }
    // vOnFrame only starts operations; it never comes back here.
    for (Waiter& w : grReady) w.pWaiter->vOnFrame(jpeg);
    grReady.clear();
    if (m_grReady.capacity() < grReady.capacity()) m_grReady.swap(grReady);
}

nlohmann::json EncodingTable::jEncodings() const {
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
