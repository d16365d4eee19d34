// The options handed to libavcodec when an encoder opens.
#pragma once

extern "C" {
#include <libavutil/dict.h>
}

namespace tavrel::stream {

// Options an encoder does not know are left in the dictionary, so one set serves every encoder.
class AvOptions {
public:
    AvOptions() = default;
    ~AvOptions() { av_dict_free(&m_pDict); }
    AvOptions(const AvOptions&) = delete;
    AvOptions& operator=(const AvOptions&) = delete;

    void vSet(const char* pszKey, const char* pszValue) {
        av_dict_set(&m_pDict, pszKey, pszValue, 0);
    }
    // For avcodec_open2, which takes out the options it used.
    AVDictionary** ppDict() { return &m_pDict; }

private:
    AVDictionary* m_pDict = nullptr;
};

}  // namespace tavrel::stream
