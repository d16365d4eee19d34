// What a session may ask of the server it belongs to, and no more: the server thread's context
// and settings, the source's state for the handler, encodings, the controls' owner, and where
// it stands for the limits and the figures. The server implements it; a session never sees the
// listener, the table or the figures themselves.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding_key.h"
#include "encoding_table.h"
#include "handler.h"
#include "property_hub.h"
#include "settings.h"
#include "thread_annotations.h"

namespace tavrel::stream {

class SessionHost {
public:
    // The server thread, which every session runs on.
    const ThreadRole& role() const TAVREL_RETURN_CAPABILITY(m_role) { return m_role; }
    virtual boost::asio::io_context& io() = 0;
    virtual const Settings& settings() const = 0;
    virtual HandlerState handlerState() const = 0;

    virtual EncodingLease lease(EncodingKey key, std::string_view address, LeaseRefusal& eWhy)
        TAVREL_REQUIRES(m_role) = 0;
    virtual std::uint64_t u64LatestSeq() const = 0;
    // Hands changes of the controls to their owner; false when too many wait already.
    virtual bool bSubmitControls(PropertyHub::Job job) = 0;

    // Where a session stands: an idle one (waiting for a request or closing) is the first to go
    // when the server is full; a forgotten one no longer counts.
    virtual void vSetIdle(std::uint64_t u64Id, bool bIdle) TAVREL_REQUIRES(m_role) = 0;
    virtual void vForget(std::uint64_t u64Id) TAVREL_REQUIRES(m_role) = 0;
    // A frame (part or snapshot) was written completely; bytes went to a viewer.
    virtual void vCountSent(const FrameStamp& stamp) TAVREL_REQUIRES(m_role) = 0;
    virtual void vCountBytes(std::size_t nBytes) = 0;

protected:
    explicit SessionHost(const ThreadRole& role) : m_role(role) {}
    ~SessionHost() = default;
    SessionHost(const SessionHost&) = delete;
    SessionHost& operator=(const SessionHost&) = delete;

private:
    const ThreadRole& m_role;
};

}  // namespace tavrel::stream
