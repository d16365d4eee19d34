// The routes of the camera's controls. Reading them is for whoever may watch; changing and
// saving them is for the clients the settings allow, from this server's own page (or an origin
// named in the settings), with a JSON body: a form on another site cannot send one.
#include <algorithm>
#include <cctype>

#include "handler.h"

namespace tavrel::stream {

namespace {

// A view into the request's own field, not a copy, so it must not outlive the request.
std::string_view svOf(boost::beast::string_view s) { return {s.data(), s.size()}; }

std::string strLower(std::string_view s) {
    std::string r(s);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

// kOff and kOpen decide alone, whatever the credentials or the client's address; only kLoopback
// goes on to the last line.
bool bMayChange(const HandlerState& state) {
    switch (state.settings.eControlAccess) {
        case ControlAccess::kOff:
            return false;
        case ControlAccess::kOpen:
            return true;
        case ControlAccess::kLoopback:
            break;
    }
    // With credentials every request that got here carries them.
    return !state.settings.strCredentials.empty() || state.bLoopbackClient;
}

// A request without Origin is not a browser's cross-site request; one with it must come from
// the page this server gave out (its Host, either scheme) or from an origin named in the
// settings. "*" opens reading only.
bool bOriginAllowed(const Request& req, const Settings& settings) {
    auto it = req.find(http::field::origin);
    if (it == req.end()) return true;
    const std::string_view origin = svOf(it->value());
    auto itHost = req.find(http::field::host);
    if (itHost != req.end() && !itHost->value().empty()) {
        const std::string_view host = svOf(itHost->value());
        if (origin == "http://" + std::string(host) || origin == "https://" + std::string(host))
            return true;
    }
    return std::any_of(settings.grAllowedOrigins.begin(), settings.grAllowedOrigins.end(),
                       [&](const std::string& s) { return s != "*" && s == origin; });
}

bool bJsonBody(const Request& req) {
    auto it = req.find(http::field::content_type);
    if (it == req.end()) return false;
    const std::string s = strLower(svOf(it->value()));
    constexpr std::string_view kJson = "application/json";
    // The name must end where the match ends: "application/json; charset=utf-8" passes,
    // "application/jsonp" fails on the 'p' at index 16. The size test comes first so that this
    // index is read only when the string goes on.
    return s.rfind(kJson, 0) == 0 &&
           (s.size() == kJson.size() || s[kJson.size()] == ';' || s[kJson.size()] == ' ');
}

// reset=1 (or true) in the query.
bool bResetAsked(std::string_view query) {
    // Takes one item per turn: "a=1&reset=1" gives "a=1", then "reset=1". The last item has no
    // '&', so the rest becomes empty and the loop ends. Items are compared as sent, without
    // percent-decoding, and "reset=0" is passed over like an unknown one.
    while (!query.empty()) {
        const std::size_t nAmp = query.find('&');
        const std::string_view item = query.substr(0, nAmp);
        query = nAmp == std::string_view::npos ? std::string_view() : query.substr(nAmp + 1);
        if (item == "reset" || item == "reset=1" || item == "reset=true") return true;
    }
    return false;
}

Reply replyJson(const ReplyCommon& common, http::status status, std::string strBody) {
    return CompleteReply{responseComplete(common, status, std::move(strBody), "application/json")};
}

}  // namespace

bool bIsControlsPath(std::string_view path) {
    return path == "/controls.json" || path == "/controls" || path == "/controls/save";
}

// Gives a CompleteReply when the answer is known here, or a ControlsReply carrying the parsed
// changes or the save flag; nothing is applied to the camera in this function. A POST passes the
// origin, content type and access checks, in that order, before its body is looked at.
Reply replyToControls(const Request& req, const HandlerState& state, ReplyCommon common,
                      Target target) {
    const bool bList = target.path == "/controls.json";
    // A page of an allowed origin asks first whether it may send JSON (a CORS preflight).
    if (!bList && req.method() == http::verb::options) {
        auto it = req.find(http::field::origin);
        // bOriginAllowed accepts a request without Origin, but a preflight needs one: its value is
        // sent back below, so the iterator must be valid.
        if (it == req.end() || !bOriginAllowed(req, state.settings)) {
            return replyJson(common, http::status::forbidden,
                             strErrorJson("changes are taken only from this server's own page"));
        }
        // The origin itself is named because browsers refuse "*" for requests with credentials;
        // Vary keeps a cache from giving this answer to another origin. common is this call's own
        // copy.
        common.strAllowOrigin = std::string(svOf(it->value()));
        common.bVaryOrigin = true;
        Response res = responseComplete(common, http::status::no_content, "");
        res.set(http::field::access_control_allow_methods, "POST");
        res.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
        res.set(http::field::access_control_allow_credentials, "true");
        res.set(http::field::access_control_max_age, "600");
        return CompleteReply{std::move(res)};
    }
    // OPTIONS on the list was not taken as a preflight above, so it ends here with 405, as HEAD
    // does.
    const http::verb eWanted = bList ? http::verb::get : http::verb::post;
    if (req.method() != eWanted) {
        Response res =
            responseComplete(common, http::status::method_not_allowed,
                             bList ? "only GET is served here\n" : "only POST is served here\n",
                             "text/plain", false);
        res.set(http::field::allow, bList ? "GET" : "POST");
        return CompleteReply{std::move(res)};
    }
    if (bList) {
        if (!req.body().empty()) {
            return CompleteReply{responseComplete(common, http::status::payload_too_large,
                                                  "requests take no body\n", "text/plain", false)};
        }
        // A source without controls still answers 200 with an empty list, so a page can read it;
        // only a change gets 404.
        const std::string strBody = state.pProperties != nullptr
                                        ? state.pProperties->strList(bMayChange(state))
                                        : std::string("{\"may_change\":false,\"controls\":[]}\n");
        return replyJson(common, http::status::ok, strBody);
    }
    if (!bOriginAllowed(req, state.settings)) {
        return replyJson(common, http::status::forbidden,
                         strErrorJson("changes are taken only from this server's own page"));
    }
    if (!bJsonBody(req)) {
        return replyJson(common, http::status::unsupported_media_type,
                         strErrorJson("changes need Content-Type: application/json"));
    }
    if (!bMayChange(state)) {
        // kOpen never gets here, so what is not kOff is kLoopback and two messages are enough.
        return replyJson(
            common, http::status::forbidden,
            strErrorJson(state.settings.eControlAccess == ControlAccess::kOff
                             ? "changing the camera is switched off (TAVREL_STREAM_CONTROLS)"
                             : "the camera can be changed only from this machine "
                               "(TAVREL_STREAM_CONTROLS)"));
    }
    if (state.pProperties == nullptr) {
        return replyJson(common, http::status::not_found,
                         strErrorJson("this source has no controls"));
    }
    if (target.path == "/controls/save") {
        const std::string_view body = req.body();
        // Only an empty body or exactly "{}" passes; even "{ }" is refused.
        if (!body.empty() && body != "{}") {
            return replyJson(common, http::status::bad_request,
                             strErrorJson("saving takes no values: set them first"));
        }
        // No changes and the flag true: a save.
        return ControlsReply{std::move(common), {}, true};
    }
    // pProperties was checked above. A non-empty strError means the body was refused, and then
    // none of its changes are passed on.
    ChangeRequest change = state.pProperties->request(req.body(), bResetAsked(target.query));
    if (!change.strError.empty()) {
        return replyJson(common, http::status::bad_request, strErrorJson(change.strError));
    }
    return ControlsReply{std::move(common), std::move(change.grChanges), false};
}

// Like replyJson, but takes the status as a plain int and returns the bare Response instead of a
// Reply.
Response responseControls(const ReplyCommon& common, int nStatus, std::string strBody) {
    return responseComplete(common, static_cast<http::status>(nStatus), std::move(strBody),
                            "application/json");
}

}  // namespace tavrel::stream
