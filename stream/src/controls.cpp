/*
 * Keeps a source's properties in one mutex-guarded vector and turns it into JSON for viewers and
 * into checked change lists. The owner fills the table, and its indexes stay good because entries
 * are replaced in place or appended, never removed. A viewer's body goes through request, which
 * looks up each name and lets value and bOffered judge the item. The resulting index and value
 * pairs are only returned: the table changes when bSetValue is called.
 */
#include "controls.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "mutex_lock.h"

namespace tavrel::stream {

namespace {

using json = nlohmann::json;

// The word sent as "kind" in /controls.json, so clients depend on the spelling; an enum goes out
// as "menu".
const char* pszKind(PropertyKind e) {
    switch (e) {
        case PropertyKind::kBoolean:
            return "boolean";
        case PropertyKind::kInteger:
            return "integer";
        case PropertyKind::kEnum:
            return "menu";
        case PropertyKind::kString:
            return "string";
        case PropertyKind::kNone:
            break;
    }
    return "none";
}

// Takes long long so that a number such as 4294967297 is compared before it is narrowed to int,
// where it would turn into 1. An enum value must also have a non-empty name: with range 0..3 and
// choices "a", "", "c", the values 0 and 2 pass, 1 is unnamed and 3 is past the end.
bool bOffered(const PropertyInfo& p, long long n) {
    if (n < p.nMin || n > p.nMax) return false;
    if (p.eKind != PropertyKind::kEnum) return true;
    // The sign test comes before the cast, since a range may start below zero and a negative
    // number would become a huge index.
    return n >= 0 && static_cast<std::size_t>(n) < p.grChoices.size() &&
           !p.grChoices[static_cast<std::size_t>(n)].empty();
}

std::string strRange(const PropertyInfo& p) {
    return std::to_string(p.nMin) + ".." + std::to_string(p.nMax);
}

// The value a JSON item asks of a property, or the reason it cannot.
std::variant<int, std::string> value(const PropertyInfo& p, const json& j) {
    const std::string strName = "\"" + p.strName + "\"";
    switch (p.eKind) {
        case PropertyKind::kBoolean:
            if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
            // 0 and 1 are accepted as well as true and false; 2 or 1.0 falls through to the error.
            if (j.is_number_integer() && (j.get<long long>() == 0 || j.get<long long>() == 1))
                return static_cast<int>(j.get<long long>());
            return strName + " is a boolean: true or false";
        case PropertyKind::kInteger:
            if (!j.is_number_integer()) return strName + " is an integer";
            if (!bOffered(p, j.get<long long>())) return strName + " must be within " + strRange(p);
            return static_cast<int>(j.get<long long>());
        case PropertyKind::kEnum:
            if (j.is_string()) {
                const std::string s = j.get<std::string>();
                for (std::size_t i = 0; i < p.grChoices.size(); ++i) {
                    // An empty string never matches, as it marks entries that are not offered. If
                    // two offered entries share a name, the lower index wins.
                    if (!s.empty() && p.grChoices[i] == s && bOffered(p, static_cast<long long>(i)))
                        return static_cast<int>(i);
                }
                return strName + " has no entry \"" + s + "\"";
            }
            if (!j.is_number_integer()) return strName + " is a menu: an entry's number or name";
            if (!bOffered(p, j.get<long long>()))
                return strName + " has no entry " + j.dump() + " (" + strRange(p) + ")";
            return static_cast<int>(j.get<long long>());
        case PropertyKind::kString:
        case PropertyKind::kNone:
            break;
    }
    return strName + " cannot be changed";
}

}  // namespace

std::string strErrorJson(std::string_view strWhy) {
    // With the replace handler, bytes that are not UTF-8 become a replacement character; the
    // default handler would throw, and the text may quote a driver's property name.
    return json{{"error", strWhy}}.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

int Properties::nCreate(PropertyInfo info) {
    if (info.strName.empty()) return -1;
    MutexLock lk(m_mtx);
    for (std::size_t i = 0; i < m_grProps.size(); ++i) {
        if (m_grProps[i].strName == info.strName) {
            // Replaces the whole description, value, choices and flags included, but keeps the
            // index, so handles given out earlier still name this property. This also works when
            // the table is full, as the limit is tested afterwards.
            m_grProps[i] = std::move(info);
            return static_cast<int>(i);
        }
    }
    if (m_grProps.size() >= kMaxProperties) return -1;
    m_grProps.push_back(std::move(info));
    return static_cast<int>(m_grProps.size() - 1);
}

// Stores the owner's value as given, with no range check; false means that the index is not in the
// table.
bool Properties::bSetValue(int nIndex, int nValue) {
    MutexLock lk(m_mtx);
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_grProps.size()) return false;
    m_grProps[static_cast<std::size_t>(nIndex)].nValue = nValue;
    return true;
}

bool Properties::bSetChoices(int nIndex, std::vector<std::string> grChoices) {
    MutexLock lk(m_mtx);
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_grProps.size()) return false;
    PropertyInfo& p = m_grProps[static_cast<std::size_t>(nIndex)];
    p.grChoices = std::move(grChoices);
    // A range of 0..0 counts as not given and is derived from the list: four choices give 0..3.
    // Without this bOffered would refuse each entry but the first. Any other range is kept.
    if (p.eKind == PropertyKind::kEnum && p.nMax == 0 && p.nMin == 0 && !p.grChoices.empty())
        p.nMax = static_cast<int>(p.grChoices.size() - 1);
    return true;
}

bool Properties::bSetFlags(int nIndex, bool bReadOnly, bool bInactive) {
    MutexLock lk(m_mtx);
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_grProps.size()) return false;
    m_grProps[static_cast<std::size_t>(nIndex)].bReadOnly = bReadOnly;
    m_grProps[static_cast<std::size_t>(nIndex)].bInactive = bInactive;
    return true;
}

// Returns a copy, so the caller can read it without the lock; it does not follow later changes.
std::optional<PropertyInfo> Properties::optInfo(int nIndex) const {
    MutexLock lk(m_mtx);
    if (nIndex < 0 || static_cast<std::size_t>(nIndex) >= m_grProps.size()) return std::nullopt;
    return m_grProps[static_cast<std::size_t>(nIndex)];
}

std::size_t Properties::nCount() const {
    MutexLock lk(m_mtx);
    return m_grProps.size();
}

std::string Properties::strList(bool bMayChange) const {
    json jControls = json::array();
    {
        // The lock covers only the copying into JSON; the text is built after it is released, so
        // writers do not wait for that.
        MutexLock lk(m_mtx);
        for (const PropertyInfo& p : m_grProps) {
            json j = {{"name", p.strName}, {"kind", pszKind(p.eKind)}, {"min", p.nMin},
                      {"max", p.nMax},     {"step", p.nStep},          {"default", p.nDefault},
                      {"value", p.nValue}, {"read_only", p.bReadOnly}, {"inactive", p.bInactive}};
            if (p.eKind == PropertyKind::kEnum) {
                json jChoices = json::array();
                for (std::size_t i = 0; i < p.grChoices.size(); ++i) {
                    if (bOffered(p, static_cast<long long>(i)))
                        jChoices.push_back({{"value", i}, {"name", p.grChoices[i]}});
                }
                j["choices"] = std::move(jChoices);
            }
            jControls.push_back(std::move(j));
        }
    }
    const json j = {{"may_change", bMayChange}, {"controls", std::move(jControls)}};
    // A driver's name that is not UTF-8 must not make the list fail.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string Properties::strValues() const {
    json j = json::object();
    {
        MutexLock lk(m_mtx);
        for (const PropertyInfo& p : m_grProps) {
            if (p.eKind == PropertyKind::kBoolean) {
                j[p.strName] = p.nValue != 0;
            } else {
                j[p.strName] = p.nValue;
            }
        }
    }
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string Properties::strDescribe(const std::vector<PropertyChange>& grChanges) const {
    std::string s;
    MutexLock lk(m_mtx);
    for (const PropertyChange& c : grChanges) {
        // An index outside the table is skipped, so the text may name fewer changes than were
        // given.
        if (c.nIndex < 0 || static_cast<std::size_t>(c.nIndex) >= m_grProps.size()) continue;
        if (!s.empty()) s += ' ';
        s += m_grProps[static_cast<std::size_t>(c.nIndex)].strName + "=" + std::to_string(c.nValue);
    }
    return s;
}

// All or nothing: an error clears the changes gathered so far, those of a reset included. One lock
// spans the lookup and the checks, so they all see the same table.
ChangeRequest Properties::request(std::string_view body, bool bReset) const {
    ChangeRequest req;
    json j;
    if (body.empty() && bReset) {
        j = json::object();
    } else {
        // Called with exceptions off, so malformed text gives a discarded value, which the next
        // test turns into an error.
        j = json::parse(body.begin(), body.end(), nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            req.strError = "the body must be a JSON object of control names and values";
            return req;
        }
    }
    // Counts the members of the body, "reset" among them; the changes a reset adds are not held to
    // this limit.
    if (j.size() > kMaxChangesPerRequest) {
        req.strError = "at most " + std::to_string(kMaxChangesPerRequest) + " changes at once";
        return req;
    }
    MutexLock lk(m_mtx);
    auto itReset = j.find("reset");
    // True when no property is called "reset". Only then is that key a command; otherwise it
    // addresses the property like any other name.
    const bool bNamedReset =
        std::none_of(m_grProps.begin(), m_grProps.end(),
                     [](const PropertyInfo& p) { return p.strName == "reset"; });
    if (itReset != j.end() && bNamedReset) {
        if (!itReset->is_boolean()) {
            req.strError = "\"reset\" is true or false";
            return req;
        }
        bReset = bReset || itReset->get<bool>();
    }
    if (bReset) {
        for (std::size_t i = 0; i < m_grProps.size(); ++i) {
            const PropertyInfo& p = m_grProps[i];
            if (p.bReadOnly || p.eKind == PropertyKind::kString || p.eKind == PropertyKind::kNone)
                continue;
            // Defaults go in ahead of the named changes. With reset true and "gain" at 7, the list
            // holds gain's default and then gain 7, so applying it in order ends at 7.
            req.grChanges.push_back({static_cast<int>(i), p.nDefault});
        }
    }
    // The JSON object iterates in key order, not in the order of the body, so the changes come out
    // sorted by name.
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() == "reset" && bNamedReset) continue;
        auto itProp = std::find_if(m_grProps.begin(), m_grProps.end(),
                                   [&](const PropertyInfo& p) { return p.strName == it.key(); });
        if (itProp == m_grProps.end()) {
            // Dumping the key as JSON adds the quotes and escapes whatever characters the viewer
            // sent.
            req.strError = "no control named " +
                           json(it.key()).dump(-1, ' ', false, json::error_handler_t::replace);
            req.grChanges.clear();
            return req;
        }
        if (itProp->bReadOnly) {
            req.strError = "\"" + itProp->strName + "\" is read-only";
            req.grChanges.clear();
            return req;
        }
        auto v = value(*itProp, it.value());
        if (auto* pErr = std::get_if<std::string>(&v)) {
            req.strError = std::move(*pErr);
            req.grChanges.clear();
            return req;
        }
        req.grChanges.push_back({static_cast<int>(itProp - m_grProps.begin()), std::get<int>(v)});
    }
    return req;
}

}  // namespace tavrel::stream
