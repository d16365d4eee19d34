#include "property_hub.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <utility>

#include "event_listeners.h"
#include "mutex_lock.h"

namespace tavrel::stream {

namespace {

std::atomic<int> g_nNextSource{0};

}  // namespace

PropertyHub::PropertyHub(std::string strSourceName)
    : m_strName(std::move(strSourceName)), m_nHandle(++g_nNextSource) {
    // Started in the body, when all members exist, since vRun uses the mutex and the queue at
    // once.
    m_thNotify = std::thread([this] {
        pthread_setname_np(pthread_self(), "stream-notify");
        vRun();
    });
}

PropertyHub::~PropertyHub() { vStop(); }

// Can be repeated, as the destructor does after an explicit stop: the thread is joined only while
// joinable. The join waits for a delivery in progress.
void PropertyHub::vStop() {
    {
        MutexLock lk(m_mtx);
        // Set under m_mtx, so that vRun cannot miss it between testing its condition and going to
        // sleep.
        m_bStopping = true;
    }
    m_cv.notify_all();
    if (m_thNotify.joinable()) m_thNotify.join();
    MutexLock lk(m_mtx);
    m_grJobs.clear();
}

cs::VideoProperty PropertyHub::create(PropertyInfo info) {
    const int n = m_pProps->nCreate(std::move(info));
    // A negative index is taken as failure, and the caller gets a handle that tests false.
    if (n < 0) return {};
    return cs::VideoProperty(m_pProps, n);
}

void PropertyHub::vSetChoices(const cs::VideoProperty& property,
                              std::vector<std::string> grChoices) {
    auto p = property.m_pTable.lock();
    // A handle whose source is gone locks to null, which differs from m_pProps too and ends here
    // as well.
    if (p != m_pProps) return;  // another source's
    p->bSetChoices(property.m_nIndex, std::move(grChoices));
}

void PropertyHub::vSetFlags(const cs::VideoProperty& property, bool bReadOnly, bool bInactive) {
    if (auto p = property.m_pTable.lock()) p->bSetFlags(property.m_nIndex, bReadOnly, bInactive);
}

void PropertyHub::vSetSaveHandler(std::function<std::string()> fnSave) {
    MutexLock lk(m_mtx);
    m_fnSave = std::move(fnSave);
}

bool PropertyHub::bSubmit(Job job) {
    {
        MutexLock lk(m_mtx);
        // Only waiting jobs count: vRun pops a job before delivering it, so 8 can be queued while
        // a ninth is under way. A refused job's fnDone is not called, so the caller has to answer.
        if (m_bStopping || m_grJobs.size() >= kMaxWaiting) return false;
        m_grJobs.push_back(std::move(job));
    }
    m_cv.notify_one();
    return true;
}

void PropertyHub::vRun() {
    for (;;) {
        Job job;
        {
            MutexLock lk(m_mtx);
            lk.vWait(m_cv, [this]() TAVREL_NO_THREAD_SAFETY_ANALYSIS {
                return m_bStopping || !m_grJobs.empty();
            });
            // Tested before the queue is read, so a stop wins over jobs still waiting.
            if (m_bStopping) return;
            job = std::move(m_grJobs.front());
            m_grJobs.pop_front();
        }
        vDeliver(job);
    }
}

void PropertyHub::vDeliver(Job& job) {
    if (job.bSave) {
        std::function<std::string()> fnSave;
        {
            MutexLock lk(m_mtx);
            // Copied, so that the handler runs unlocked and vSetSaveHandler can replace it
            // meanwhile.
            fnSave = m_fnSave;
        }
        if (!fnSave) {
            job.fnDone(501, "{\"error\":\"this source cannot save its settings\"}\n");
            return;
        }
        std::string strErr;
        try {
            strErr = fnSave();
        } catch (const std::exception& e) {
            strErr = e.what();
        }
        // An empty string means success; a handler reports failure by its text or by throwing.
        if (!strErr.empty()) {
            std::fprintf(stderr, "stream: %s: saving the settings of \"%s\" failed: %s\n",
                         job.strPeer.c_str(), m_strName.c_str(), strErr.c_str());
            job.fnDone(500, strErrorJson(strErr));
            return;
        }
        std::fprintf(stderr, "stream: %s saved the settings of \"%s\"\n", job.strPeer.c_str(),
                     m_strName.c_str());
        job.fnDone(200, m_pProps->strValues());
        return;
    }
    for (const PropertyChange& c : job.grChanges) {
        auto info = m_pProps->optInfo(c.nIndex);
        if (!info) continue;
        // Written before the event goes out: a value that a listener then stores with Set is not
        // overwritten by the requested one.
        m_pProps->bSetValue(c.nIndex, c.nValue);
        cs::VideoEvent ev;
        ev.kind = cs::RawEvent::kSourcePropertyValueUpdated;
        ev.sourceHandle = m_nHandle;
        ev.propertyHandle = c.nIndex;
        ev.propertyKind = static_cast<cs::VideoProperty::Kind>(info->eKind);
        ev.value = c.nValue;
        ev.name = info->strName;
        ev.valueStr = std::to_string(c.nValue);
        ev.m_property = cs::VideoProperty(m_pProps, c.nIndex);
        vNotifyListeners(ev);
    }
    // What the owner left: the device's values, where it read them back.
    std::vector<PropertyChange> grNow = job.grChanges;
    // If 70 was requested and the owner stored 64 instead, job.grChanges keeps the 70, grNow gets
    // the 64, and the log line shows both.
    for (PropertyChange& c : grNow) {
        if (auto info = m_pProps->optInfo(c.nIndex)) c.nValue = info->nValue;
    }
    std::fprintf(stderr, "stream: %s changed \"%s\": %s (now %s)\n", job.strPeer.c_str(),
                 m_strName.c_str(), m_pProps->strDescribe(job.grChanges).c_str(),
                 m_pProps->strDescribe(grNow).c_str());
    job.fnDone(200, m_pProps->strValues());
}

}  // namespace tavrel::stream

namespace cs {

using tavrel::stream::Properties;

VideoProperty::operator bool() const { return !m_pTable.expired(); }

std::string VideoProperty::GetName() const {
    auto p = m_pTable.lock();
    auto info = p ? p->optInfo(m_nIndex) : std::nullopt;
    return info ? info->strName : std::string();
}

VideoProperty::Kind VideoProperty::GetKind() const {
    auto p = m_pTable.lock();
    auto info = p ? p->optInfo(m_nIndex) : std::nullopt;
    return info ? static_cast<Kind>(info->eKind) : kNone;
}

namespace {
// Reads one member of the property's description, or gives a value-initialised one (0, an empty
// list) when the table is gone or has no such index.
template <class F>
auto field(const std::weak_ptr<Properties>& w, int nIndex, F f) {
    auto p = w.lock();
    auto info = p ? p->optInfo(nIndex) : std::nullopt;
    return info ? f(*info) : decltype(f(*info)){};
}
}  // namespace

int VideoProperty::Get() const {
    return field(m_pTable, m_nIndex, [](const auto& i) { return i.nValue; });
}
void VideoProperty::Set(int value) {
    if (auto p = m_pTable.lock()) p->bSetValue(m_nIndex, value);
}
int VideoProperty::GetMin() const {
    return field(m_pTable, m_nIndex, [](const auto& i) { return i.nMin; });
}
int VideoProperty::GetMax() const {
    return field(m_pTable, m_nIndex, [](const auto& i) { return i.nMax; });
}
int VideoProperty::GetStep() const {
    return field(m_pTable, m_nIndex, [](const auto& i) { return i.nStep; });
}
int VideoProperty::GetDefault() const {
    return field(m_pTable, m_nIndex, [](const auto& i) { return i.nDefault; });
}
std::vector<std::string> VideoProperty::GetChoices() const {
    return field(m_pTable, m_nIndex, [](const auto& i) { return i.grChoices; });
}

}  // namespace cs
