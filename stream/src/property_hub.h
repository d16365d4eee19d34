// The properties of one source and the road of a viewer's change to the owner: the table, the
// notifier thread that delivers changes to the listeners (never the server thread: an owner
// may take its time with a device), and the save hook.
#pragma once

#include <cscore.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "controls.h"
#include "mutex.h"
#include "thread_annotations.h"

namespace tavrel::stream {

class PropertyHub {
public:
    explicit PropertyHub(std::string strSourceName);
    // Joins the notifier; requests still waiting are dropped unanswered.
    ~PropertyHub();
    PropertyHub(const PropertyHub&) = delete;
    PropertyHub& operator=(const PropertyHub&) = delete;

    int nSourceHandle() const { return m_nHandle; }
    const Properties& properties() const { return *m_pProps; }

    cs::VideoProperty create(PropertyInfo info);
    void vSetChoices(const cs::VideoProperty& property, std::vector<std::string> grChoices);
    static void vSetFlags(const cs::VideoProperty& property, bool bReadOnly, bool bInactive);
    void vSetSaveHandler(std::function<std::string()> fnSave);

    // A viewer's request. fnDone(status, body) is called on the notifier thread once the
    // listeners have had the changes (the body then holds the values the owner left), or the
    // save handler has run.
    struct Job {
        std::vector<PropertyChange> grChanges;
        bool bSave = false;
        std::string strPeer;  // for the log
        std::function<void(int nStatus, std::string strBody)> fnDone;
    };
    // False when too many requests wait already: a flood is refused, not queued.
    bool bSubmit(Job job);
    static constexpr std::size_t kMaxWaiting = 8;

    // Stops the notifier now (the source stops this before its server).
    void vStop();

private:
    void vRun();
    void vDeliver(Job& job);

    const std::string m_strName;
    const int m_nHandle;
    const std::shared_ptr<Properties> m_pProps = std::make_shared<Properties>();

    Mutex m_mtx;
    std::condition_variable m_cv;
    std::deque<Job> m_grJobs TAVREL_GUARDED_BY(m_mtx);
    bool m_bStopping TAVREL_GUARDED_BY(m_mtx) = false;
    std::function<std::string()> m_fnSave TAVREL_GUARDED_BY(m_mtx);
    std::thread m_thNotify;
};

}  // namespace tavrel::stream
