#include "port_slot.h"

#include <mutex>
#include <set>

namespace tavrel::stream {

namespace {

std::mutex g_mtxSlots;
std::set<int> g_grSlots;  // guarded by g_mtxSlots

}  // namespace

PortSlot::PortSlot() {
    std::lock_guard lk(g_mtxSlots);
    int n = 0;
    while (g_grSlots.count(n) != 0) ++n;
    g_grSlots.insert(n);
    m_nIndex = n;
}

PortSlot::~PortSlot() {
    std::lock_guard lk(g_mtxSlots);
    g_grSlots.erase(m_nIndex);
}

}  // namespace tavrel::stream
