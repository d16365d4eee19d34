// Which of the live sources this one is, for its ports.
#pragma once

namespace tavrel::stream {

// Index of this source among the live ones, for its port; freed on release.
class PortSlot {
public:
    PortSlot();
    ~PortSlot();
    PortSlot(const PortSlot&) = delete;
    PortSlot& operator=(const PortSlot&) = delete;
    int nIndex() const { return m_nIndex; }

private:
    int m_nIndex;
};

}  // namespace tavrel::stream
