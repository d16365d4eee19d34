/*
 * Keeps one process-wide table of event callbacks and calls those whose mask matches an event. A
 * cs::VideoListener owns only a handle into the table: constructing it adds an entry, destroying
 * or overwriting it removes the entry. g_mtxListeners guards the table and is let go before the
 * callbacks run; each entry's own mutex then makes a removal wait for a call in progress.
 */
#include "event_listeners.h"

#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrel::stream {

namespace {

struct EventListener {
    std::function<void(const cs::VideoEvent&)> m_fn;
    int m_nMask = 0;
    std::mutex m_mtxCall;  // held while it is called: its removal waits for a call in progress
};

std::mutex g_mtxListeners;
std::map<int, std::shared_ptr<EventListener>> g_grListeners;  // guarded by g_mtxListeners
int g_nNextListener = 0;                                      // guarded by g_mtxListeners

}  // namespace

void vNotifyListeners(const cs::VideoEvent& event) {
    // Shared copies keep the entries alive once the table is unlocked, so a callback may itself
    // add a listener without a deadlock.
    std::vector<std::shared_ptr<EventListener>> gr;
    {
        std::lock_guard lk(g_mtxListeners);
        for (const auto& [n, p] : g_grListeners) {
            if ((p->m_nMask & event.kind) != 0) gr.push_back(p);
        }
    }
    for (const auto& p : gr) {
        std::lock_guard lk(p->m_mtxCall);
        if (!p->m_fn) continue;  // removed meanwhile
        // A callback that fails this way does not keep the later ones from the event.
        try {
            p->m_fn(event);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "stream: a property listener failed: %s\n", e.what());
        }
    }
}

}  // namespace tavrel::stream

namespace cs {

using tavrel::stream::EventListener;
using tavrel::stream::g_grListeners;
using tavrel::stream::g_mtxListeners;
using tavrel::stream::g_nNextListener;

VideoListener::VideoListener(std::function<void(const VideoEvent&)> callback, int eventMask,
                             bool immediateNotify) {
    (void)immediateNotify;  // properties are created by their owner, who knows them already
    auto p = std::make_shared<EventListener>();
    p->m_fn = std::move(callback);
    p->m_nMask = eventMask;
    std::lock_guard lk(g_mtxListeners);
    m_nHandle = ++g_nNextListener;
    g_grListeners.emplace(m_nHandle, std::move(p));
}

VideoListener::VideoListener(VideoListener&& other) noexcept
    : m_nHandle(std::exchange(other.m_nHandle, 0)) {}

VideoListener& VideoListener::operator=(VideoListener&& other) noexcept {
    if (this != &other) {
        // Takes over the old handle and removes its entry at the end of the block, so the former
        // callback does not stay registered.
        VideoListener old(std::move(*this));
        m_nHandle = std::exchange(other.m_nHandle, 0);
    }
    return *this;
}

VideoListener::~VideoListener() {
    // Handles start at 1; 0 marks a listener that was moved from.
    if (m_nHandle == 0) return;
    std::shared_ptr<EventListener> p;
    {
        std::lock_guard lk(g_mtxListeners);
        auto it = g_grListeners.find(m_nHandle);
        if (it == g_grListeners.end()) return;
        p = std::move(it->second);
        g_grListeners.erase(it);
    }
    // A call in progress ends before the callback's owner may go.
    std::lock_guard lk(p->m_mtxCall);
    // A notifier that copied the entry before the erase may lock it only after this; the empty
    // callback makes it skip.
    p->m_fn = nullptr;
}

}  // namespace cs
