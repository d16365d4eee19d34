// The properties a source carries (its owner publishes the camera's controls as properties):
// the table any thread may read and the owner writes, its JSON for /controls.json, and the
// checking of a viewer's change request against it. No thread of its own: the source's notifier
// delivers the changes to the owner.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mutex.h"
#include "thread_annotations.h"

namespace tavrel::stream {

// The values are the stream library's own property kinds.
enum class PropertyKind : int { kNone = 0, kBoolean = 1, kInteger = 2, kString = 4, kEnum = 8 };

struct PropertyInfo {
    std::string strName;
    PropertyKind eKind = PropertyKind::kNone;
    int nMin = 0;
    int nMax = 0;
    int nStep = 1;
    int nDefault = 0;
    int nValue = 0;
    // kEnum: the name of each value from 0 on; an empty name is a value that is not offered.
    std::vector<std::string> grChoices;
    bool bReadOnly = false;  // shown, never changed by a viewer
    bool bInactive = false;  // the device ignores it for now (another control rules it)
};

// One change a viewer asked for, checked against the table.
struct PropertyChange {
    int nIndex = 0;
    int nValue = 0;
};

// A viewer's request: the changes to deliver, or the text of its 4xx.
struct ChangeRequest {
    std::vector<PropertyChange> grChanges;
    std::string strError;  // non-empty: refused, nothing is changed
};

// {"error": "..."} for the answers that refuse.
std::string strErrorJson(std::string_view strWhy);

inline constexpr std::size_t kMaxChangesPerRequest = 64;
inline constexpr std::size_t kMaxProperties = 256;

class Properties {
public:
    // A new property, or for a name already there its new description at the same index. -1
    // when the table is full or the name is empty.
    int nCreate(PropertyInfo info);
    bool bSetValue(int nIndex, int nValue);
    bool bSetChoices(int nIndex, std::vector<std::string> grChoices);
    bool bSetFlags(int nIndex, bool bReadOnly, bool bInactive);
    std::optional<PropertyInfo> optInfo(int nIndex) const;
    std::size_t nCount() const;

    // The body of /controls.json: every property, and whether this client may change them.
    std::string strList(bool bMayChange) const;
    // {"name": value, ...} of every property.
    std::string strValues() const;
    // "name=value name=value" of the given changes, for the log.
    std::string strDescribe(const std::vector<PropertyChange>& grChanges) const;

    // A JSON object of name: value (booleans true/false or 0/1, integers in their range, menu
    // entries by value or by name) checked against the table; bReset: every property that can
    // be changed goes back to its default first (the body may then be empty).
    ChangeRequest request(std::string_view body, bool bReset) const;

private:
    mutable Mutex m_mtx;
    std::vector<PropertyInfo> m_grProps TAVREL_GUARDED_BY(m_mtx);
};

}  // namespace tavrel::stream
