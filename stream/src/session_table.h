// The sessions of a source's server, with the limits per client (admission.h says what a client
// is): who holds how many, which one is idle longest, and who makes room for a newcomer. On the
// server thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "figures.h"
#include "settings.h"
#include "thread_annotations.h"

namespace tavrel::stream {

class Session;

class SessionTable {
public:
    SessionTable(const Settings& settings, Counters& counters, const ThreadRole& role)
        : m_settings(settings), m_counters(counters), m_role(role) {}
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    const ThreadRole& role() const TAVREL_RETURN_CAPABILITY(m_role) { return m_role; }

    // Makes room for one more connection of the client; the reason it cannot, or empty.
    std::string strMakeRoom(const std::string& strClient) TAVREL_REQUIRES(m_role);
    // The id the next session takes.
    std::uint64_t u64NextId() TAVREL_REQUIRES(m_role) { return ++m_u64NextId; }
    // A session admitted for the client; it starts idle (waiting for its request).
    void vAdd(std::uint64_t u64Id, const std::shared_ptr<Session>& pSession, std::string strClient)
        TAVREL_REQUIRES(m_role);
    void vSetIdle(std::uint64_t u64Id, bool bIdle) TAVREL_REQUIRES(m_role);
    void vForget(std::uint64_t u64Id) TAVREL_REQUIRES(m_role);

    std::size_t nSize() const TAVREL_REQUIRES(m_role) { return m_grSessions.size(); }
    // The sessions still alive, oldest first: a copy, as closing one takes it out of the table.
    std::vector<std::shared_ptr<Session>> grLive() const TAVREL_REQUIRES(m_role);
    void vCloseAll() TAVREL_REQUIRES(m_role);

private:
    struct Entry {
        std::weak_ptr<Session> pSession;
        std::string strClient;  // what the limits count it against (admission.h)
        bool bIdle = true;
        std::uint64_t u64IdleSince = 0;  // order in which sessions became idle
    };

    // Closes the client's connection that is idle longest, else (bBusyToo) its oldest one.
    bool bEvictFrom(const std::string* pClient, bool bBusyToo) TAVREL_REQUIRES(m_role);

    const Settings& m_settings;
    Counters& m_counters;
    const ThreadRole& m_role;
    std::map<std::uint64_t, Entry> m_grSessions TAVREL_GUARDED_BY(m_role);
    std::map<std::string, std::size_t> m_grPerClient TAVREL_GUARDED_BY(m_role);
    std::uint64_t m_u64NextId TAVREL_GUARDED_BY(m_role) = 0;
    std::uint64_t m_u64IdleClock TAVREL_GUARDED_BY(m_role) = 0;
};

}  // namespace tavrel::stream
