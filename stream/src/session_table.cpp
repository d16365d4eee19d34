#include "session_table.h"

#include <algorithm>

#include "session.h"

namespace tavrel::stream {

// A client at its share makes room only from its own idle connections. Beyond that, a full
// server takes from the client that holds the most, as long as it holds at least two more than
// the newcomer: streams count, so a few hosts cannot keep everyone else out. Only a server
// shared out evenly refuses the newcomer; the last connections are kept for clients that hold
// none.
std::string SessionTable::strMakeRoom(const std::string& strClient) {
    const auto itClient = m_grPerClient.find(strClient);
    const std::size_t nHeld = itClient == m_grPerClient.end() ? 0 : itClient->second;
    if (nHeld >= m_settings.nMaxConnectionsPerAddress && !bEvictFrom(&strClient, false)) {
        return "too many connections from " + strClient;
    }
    const std::size_t nMax = m_settings.nMaxConnections;
    const std::size_t nLimit =
        nHeld == 0 ? nMax : nMax - std::min(m_settings.nReservedConnections, nMax / 2);
    if (m_grSessions.size() < nLimit) return {};
    const auto itHeaviest =
        std::max_element(m_grPerClient.begin(), m_grPerClient.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (itHeaviest != m_grPerClient.end() && itHeaviest->second > nHeld + 1) {
        const std::string strHeaviest = itHeaviest->first;  // the map changes as it closes
        if (bEvictFrom(&strHeaviest, true)) return {};
    }
    if (bEvictFrom(nullptr, false)) return {};
    return "no room for another connection";
}

bool SessionTable::bEvictFrom(const std::string* pClient, bool bBusyToo) {
    auto itVictim = m_grSessions.end();
    auto itOldest = m_grSessions.end();  // ids grow: the first one met is the oldest
    for (auto it = m_grSessions.begin(); it != m_grSessions.end(); ++it) {
        const Entry& e = it->second;
        if (pClient != nullptr && e.strClient != *pClient) continue;
        if (itOldest == m_grSessions.end()) itOldest = it;
        if (e.bIdle &&
            (itVictim == m_grSessions.end() || e.u64IdleSince < itVictim->second.u64IdleSince)) {
            itVictim = it;
        }
    }
    const bool bIdle = itVictim != m_grSessions.end();
    if (!bIdle && bBusyToo) itVictim = itOldest;
    if (itVictim == m_grSessions.end()) return false;
    Counters::vBump(bIdle ? m_counters.u64ConnectionsEvicted
                          : m_counters.u64ConnectionsEvictedBusy);
    if (auto p = itVictim->second.pSession.lock()) {
        p->vClose();  // forgets itself
    } else {
        vForget(itVictim->first);
    }
    return true;
}

void SessionTable::vAdd(std::uint64_t u64Id, const std::shared_ptr<Session>& pSession,
                        std::string strClient) {
    m_grSessions.emplace(u64Id, Entry{pSession, strClient, true, ++m_u64IdleClock});
    ++m_grPerClient[std::move(strClient)];
}

void SessionTable::vSetIdle(std::uint64_t u64Id, bool bIdle) {
    auto it = m_grSessions.find(u64Id);
    if (it == m_grSessions.end() || it->second.bIdle == bIdle) return;
    it->second.bIdle = bIdle;
    if (bIdle) it->second.u64IdleSince = ++m_u64IdleClock;
}

void SessionTable::vForget(std::uint64_t u64Id) {
    auto it = m_grSessions.find(u64Id);
    if (it == m_grSessions.end()) return;
    auto itClient = m_grPerClient.find(it->second.strClient);
    if (itClient != m_grPerClient.end() && --itClient->second == 0) {
        m_grPerClient.erase(itClient);
    }
    m_grSessions.erase(it);
}

std::vector<std::shared_ptr<Session>> SessionTable::grLive() const {
    std::vector<std::shared_ptr<Session>> grLive;
    grLive.reserve(m_grSessions.size());
    for (const auto& [id, e] : m_grSessions) {
        if (auto p = e.pSession.lock()) grLive.push_back(std::move(p));
    }
    return grLive;
}

void SessionTable::vCloseAll() {
    for (auto& p : grLive()) p->vClose();
}

}  // namespace tavrel::stream
