// The order of the lines of a threaded camera's stop while frames keep
// arriving, shared by the tests on the driver model and on the application.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace stoporder {

// `lines` are the output from just before the stop began on; the
// consumer's lines are the application's "Have Frame from ..." lines.
// Returns what is wrong, or an empty string. `nHave`, when not negative, is
// the exact number of frames the workers must have had (every worker was
// waiting when the stop began: one frame each, before each leaves).
inline std::string strStopOrderFault(const std::vector<std::string>& lines, int nHave = -1) {
    std::vector<int> grStopping;
    std::vector<long> grStored;  // frames announced and not discarded, in order
    std::vector<long> grHad;
    int nHad = 0;
    long lLastSeq = -1, lDiscarded = -1;
    int nReports = 0;
    bool bDiscardLast = false;  // the capture thread's last line before the report
    for (const std::string& l : lines) {
        int a = 0, b = 0, c = 0, d = 0;
        unsigned u = 0;
        char tail = 0;
        const char* s = l.c_str();
        if (std::sscanf(s, "Worker %d stopping%c", &a, &tail) == 1) {
            // Only a worker that was waiting must have one more frame: one busy
            // when the stop began leaves after the frame in its hands, whose
            // line came before.
            if (nHave >= 0 && nHad < static_cast<int>(grStopping.size()) + 1)
                return "worker " + std::to_string(a) + " left before its own frame: " + l;
            grStopping.push_back(a);
        } else if (std::sscanf(s, "Have Frame from %d:%d - %d/%d%c", &a, &b, &c, &d, &tail) == 4) {
            if (grStopping.size() == 4) return "a frame processed after the last worker left";
            ++nHad;
            grHad.push_back(b);
        } else if (std::sscanf(s, "Process Frame: %d/%d%c", &a, &b, &tail) == 2) {
            if (nReports != 0) return "a frame after the report";
            lLastSeq = b;
            grStored.push_back(b);
            bDiscardLast = false;
        } else if (std::sscanf(s, "Discarding %u%c", &u, &tail) == 1) {
            if (static_cast<long>(u) != lLastSeq) return "discarding another frame: " + l;
            grStored.pop_back();
            lDiscarded = u;
            bDiscardLast = true;
        } else if (l.rfind("Captured ", 0) == 0) {
            if (!bDiscardLast) return "the capture loop did not end at a dropped frame";
            ++nReports;
        }
    }
    if (grStopping != std::vector<int>{4, 3, 2, 1}) return "the workers did not all leave, 4 to 1";
    if (nReports != 1) return "reports: " + std::to_string(nReports);
    if (nHave >= 0 && nHad != nHave)
        return "frames with workers: " + std::to_string(nHad) + ", not " + std::to_string(nHave);
    // The loop ended because the slot was full: the frame in it stays there,
    // never processed.
    if (grStored.empty())
        return "no frame in the slot when the loop ended at " + std::to_string(lDiscarded);
    for (long h : grHad)
        if (h == grStored.back()) return "the slot's last frame was processed";
    return "";
}

}  // namespace stoporder
