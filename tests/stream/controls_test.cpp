// The source's properties over HTTP: listed for every viewer, changed through the owner by the
// clients the settings allow, refused whole when any part of a request is wrong.
#include <tavrel/stream.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "stream_fixture.h"

namespace {

using namespace streamtest;
using json = nlohmann::json;

// A source with one property of each kind, and an owner that holds gain at 50 at most (as a
// driver clamps) and counts what it is told.
struct Owned {
    cs::CvSource source;
    int nPort = -1;
    std::atomic<int> nEvents{0};
    std::mutex mtx;
    std::condition_variable cv;
    bool bHold = false;  // the owner takes its time until released
    cs::VideoListener listener;

    explicit Owned(cs::CvSource s) : source(std::move(s)) {
        nPort = tavrel::stream::nServerPort(source);
        source.CreateIntegerProperty("gain", 0, 100, 1, 10, 10);
        source.CreateBooleanProperty("flip", false, false);
        cs::VideoProperty mode =
            source.CreateProperty("mode", cs::VideoProperty::kEnum, 1, 2, 1, 1, 1);
        source.SetEnumPropertyChoices(mode, {"", "A", "B"});
        cs::VideoProperty rate = source.CreateIntegerProperty("rate", 0, 1000, 1, 7, 7);
        tavrel::stream::vSetPropertyFlags(rate, true, false);
        listener = cs::VideoListener(
            [this](const cs::VideoEvent& ev) {
                if (ev.sourceHandle != source.GetHandle()) return;
                {
                    std::unique_lock lk(mtx);
                    cv.wait(lk, [this] { return !bHold; });
                }
                ++nEvents;
                if (ev.name == "gain") ev.GetProperty().Set(std::min(ev.value, 50));
            },
            cs::RawEvent::kSourcePropertyValueUpdated, false);
    }
    void vHold() {
        std::lock_guard lk(mtx);
        bHold = true;
    }
    void vRelease() {
        {
            std::lock_guard lk(mtx);
            bHold = false;
        }
        cv.notify_all();
    }
};

std::string strPost(const std::string& target, const std::string& body,
                    const std::string& extra = "Content-Type: application/json\r\n") {
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::optional<Response> optSend(int nPort, const std::string& request,
                                const char* pszFrom = nullptr) {
    Conn c(nPort, 0, "127.0.0.1", pszFrom);
    if (!c.bConnected() || !c.bSend(request)) return std::nullopt;
    return optReadResponse(c);
}

json jValues(int nPort) {
    auto r = optGet(nPort, "/controls.json");
    if (!r || r->nStatus != 200) return {};
    json j = json::object();
    const json jList = json::parse(r->strBody);
    for (const auto& c : jList["controls"]) j[c["name"].get<std::string>()] = c["value"];
    return j;
}

TEST_F(Stream, ControlsAreListedAndChangedThroughTheOwner) {
    Owned o(source());
    auto r = optGet(o.nPort, "/controls.json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->nStatus, 200);
    EXPECT_EQ(r->strHeader("content-type"), "application/json");
    const json j = json::parse(r->strBody);
    EXPECT_EQ(j["may_change"], true);
    ASSERT_EQ(j["controls"].size(), 4u);
    const json& gain = j["controls"][0];
    EXPECT_EQ(gain["name"], "gain");
    EXPECT_EQ(gain["kind"], "integer");
    EXPECT_EQ(gain["min"], 0);
    EXPECT_EQ(gain["max"], 100);
    EXPECT_EQ(gain["step"], 1);
    EXPECT_EQ(gain["default"], 10);
    EXPECT_EQ(gain["value"], 10);
    EXPECT_EQ(j["controls"][1]["kind"], "boolean");
    // The menu offers its named entries only.
    EXPECT_EQ(j["controls"][2]["choices"],
              json::parse(R"([{"name":"A","value":1},{"name":"B","value":2}])"));
    EXPECT_EQ(j["controls"][3]["read_only"], true);

    // The answer holds what the owner left: gain clamped to 50.
    auto rSet = optSend(o.nPort, strPost("/controls", R"({"gain":80,"flip":true,"mode":"B"})"));
    ASSERT_TRUE(rSet);
    ASSERT_EQ(rSet->nStatus, 200) << rSet->strBody;
    const json jSet = json::parse(rSet->strBody);
    EXPECT_EQ(jSet["gain"], 50);
    EXPECT_EQ(jSet["flip"], true);
    EXPECT_EQ(jSet["mode"], 2);
    EXPECT_EQ(o.nEvents.load(), 3);
    EXPECT_EQ(jValues(o.nPort), json::parse(R"({"gain":50,"flip":1,"mode":2,"rate":7})"));

    // Menu entries by number; reset by the query or by an entry of the body.
    ASSERT_EQ(optSend(o.nPort, strPost("/controls", R"({"mode":1})"))->nStatus, 200);
    EXPECT_EQ(jValues(o.nPort)["mode"], 1);
    for (const auto& [target, body] : {std::pair<std::string, std::string>{"/controls?reset=1", ""},
                                       {"/controls", R"({"reset":true})"}}) {
        SCOPED_TRACE(target + " " + body);
        ASSERT_EQ(optSend(o.nPort, strPost("/controls", R"({"gain":30,"flip":true})"))->nStatus,
                  200);
        auto rReset = optSend(o.nPort, strPost(target, body));
        ASSERT_TRUE(rReset);
        EXPECT_EQ(rReset->nStatus, 200) << rReset->strBody;
        // The read-only one is not the viewer's to reset.
        EXPECT_EQ(jValues(o.nPort), json::parse(R"({"gain":10,"flip":0,"mode":1,"rate":7})"));
    }
}

struct BadChange {
    const char* pszName;
    std::string strRequest;
    int nStatus;
    const char* pszSaid;  // in the answer
};

TEST_F(Stream, BadChangesAreRefusedWholeAndChangeNothing) {
    Owned o(source());
    std::string strMany = "{";
    for (int i = 0; i < 65; ++i) strMany += (i ? ",\"gain" : "\"gain") + std::to_string(i) + "\":1";
    strMany += "}";
    const std::vector<BadChange> grCases = {
        {"not JSON", strPost("/controls", "{gain:"), 400, "JSON object"},
        {"not an object", strPost("/controls", "[1]"), 400, "JSON object"},
        {"unknown name", strPost("/controls", R"({"gain":5,"nope":1})"), 400, "nope"},
        {"integer as text", strPost("/controls", R"({"gain":"5"})"), 400, "integer"},
        {"fraction", strPost("/controls", R"({"gain":5.5})"), 400, "integer"},
        {"above the range", strPost("/controls", R"({"gain":101})"), 400, "0..100"},
        {"below the range", strPost("/controls", R"({"gain":-1})"), 400, "0..100"},
        {"huge number", strPost("/controls", R"({"gain":1e300})"), 400, "integer"},
        {"boolean as 3", strPost("/controls", R"({"flip":3})"), 400, "boolean"},
        {"menu hole", strPost("/controls", R"({"mode":0})"), 400, "no entry"},
        {"menu name", strPost("/controls", R"({"mode":"C"})"), 400, "no entry"},
        {"read-only", strPost("/controls", R"({"rate":1})"), 400, "read-only"},
        {"reset not boolean", strPost("/controls", R"({"reset":1})"), 400, "reset"},
        {"too many", strPost("/controls", strMany), 400, "at most"},
        {"huge body", strPost("/controls", std::string(5000, ' ')), 413, "too large"},
        {"no type", strPost("/controls", R"({"gain":5})", ""), 415, "application/json"},
        {"form",
         strPost("/controls", "gain=5", "Content-Type: application/x-www-form-urlencoded\r\n"), 415,
         "application/json"},
        {"text", strPost("/controls", R"({"gain":5})", "Content-Type: text/plain\r\n"), 415,
         "application/json"},
        {"other site",
         strPost("/controls", R"({"gain":5})",
                 "Origin: http://evil.example\r\nContent-Type: application/json\r\n"),
         403, "own page"},
        {"opaque origin",
         strPost("/controls", R"({"gain":5})",
                 "Origin: null\r\nContent-Type: application/json\r\n"),
         403, "own page"},
        {"other site saves",
         strPost("/controls/save", "",
                 "Origin: http://evil.example\r\nContent-Type: application/json\r\n"),
         403, "own page"},
        {"GET of the changes", "GET /controls HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "POST"},
        {"POST of the list", strPost("/controls.json", "{}"), 405, "GET"},
    };
    const json jBefore = jValues(o.nPort);
    for (const auto& c : grCases) {
        SCOPED_TRACE(c.pszName);
        auto r = optSend(o.nPort, c.strRequest);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->nStatus, c.nStatus) << r->strBody;
        EXPECT_NE(r->strBody.find(c.pszSaid), std::string::npos) << r->strBody;
    }
    EXPECT_EQ(o.nEvents.load(), 0);
    EXPECT_EQ(jValues(o.nPort), jBefore);
    // The page's own origin is welcome.
    auto r = optSend(o.nPort, strPost("/controls", R"({"gain":5})",
                                      "Origin: http://127.0.0.1\r\nContent-Type: "
                                      "application/json; charset=utf-8\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200) << r->strBody;
}

struct AccessCase {
    const char* pszName;
    std::vector<std::pair<const char*, const char*>> grEnv;
    std::string strExtra;  // request header lines
    int nStatus;
};

TEST_F(Stream, OnlyTheClientsTheSettingsAllowChange) {
    // "viewer:s3cret" is dmlld2VyOnMzY3JldA==.
    const std::string kJson = "Content-Type: application/json\r\n";
    const std::string kAuth = "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n";
    const std::vector<AccessCase> grCases = {
        {"switched off", {{"TAVREL_STREAM_CONTROLS", "off"}}, kJson, 403},
        {"open", {{"TAVREL_STREAM_CONTROLS", "open"}}, kJson, 200},
        {"credentials, none given", {{"TAVREL_STREAM_CREDENTIALS", "viewer:s3cret"}}, kJson, 401},
        {"credentials given", {{"TAVREL_STREAM_CREDENTIALS", "viewer:s3cret"}}, kJson + kAuth, 200},
        {"an allowed origin",
         {{"TAVREL_STREAM_ALLOW_ORIGIN", "http://dash.local:8080"}},
         "Origin: http://dash.local:8080\r\n" + kJson,
         200},
        // Every page may read, but none may change.
        {"any origin reads only",
         {{"TAVREL_STREAM_ALLOW_ORIGIN", "*"}},
         "Origin: http://dash.local:8080\r\n" + kJson,
         403},
    };
    for (const auto& c : grCases) {
        SCOPED_TRACE(c.pszName);
        SetUp();
        for (const auto& [k, v] : c.grEnv) ::setenv(k, v, 1);
        Owned o(source());
        auto r = optSend(o.nPort, strPost("/controls", R"({"gain":20})", c.strExtra));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->nStatus, c.nStatus) << r->strBody;
        EXPECT_EQ(o.nEvents.load(), c.nStatus == 200 ? 1 : 0);
        // Reading stays allowed to whoever may watch, and says whether this client may change.
        auto rList = optGet(o.nPort, "/controls.json",
                            c.strExtra.find("Authorization") != std::string::npos ? kAuth : "");
        ASSERT_TRUE(rList);
        if (c.nStatus == 401) continue;
        ASSERT_EQ(rList->nStatus, 200);
        EXPECT_EQ(json::parse(rList->strBody)["may_change"],
                  std::string_view(c.pszName) != "switched off");
    }
}

TEST_F(Stream, AnAllowedOriginIsAnsweredItsPreflight) {
    ::setenv("TAVREL_STREAM_ALLOW_ORIGIN", "http://dash.local:8080", 1);
    Owned o(source());
    const std::string kAsk =
        "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: "
        "content-type\r\n\r\n";
    auto r = optSend(o.nPort,
                     "OPTIONS /controls HTTP/1.1\r\nHost: localhost:1181\r\nOrigin: "
                     "http://dash.local:8080\r\n" +
                         kAsk);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 204);
    EXPECT_EQ(r->strHeader("access-control-allow-origin"), "http://dash.local:8080");
    EXPECT_EQ(r->strHeader("access-control-allow-methods"), "POST");
    EXPECT_NE(r->strHeader("access-control-allow-headers").find("Content-Type"), std::string::npos);
    r = optSend(o.nPort,
                "OPTIONS /controls HTTP/1.1\r\nHost: localhost:1181\r\nOrigin: "
                "http://evil.example\r\n" +
                    kAsk);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 403);
    EXPECT_EQ(r->strHeader("access-control-allow-origin"), "");
    EXPECT_EQ(o.nEvents.load(), 0);
}

TEST_F(Stream, AFloodOfChangesIsRefusedNotQueued) {
    ::setenv("TAVREL_STREAM_TIMEOUT_MS", "20000", 1);
    Owned o(source());
    o.vHold();
    // One is with the owner, a few wait; the rest are refused at once.
    std::vector<std::unique_ptr<Conn>> grConns;
    for (int i = 0; i < 16; ++i) {
        grConns.push_back(std::make_unique<Conn>(o.nPort));
        ASSERT_TRUE(grConns.back()->bConnected());
        grConns.back()->bSend(strPost("/controls", "{\"gain\":" + std::to_string(i) + "}"));
        std::this_thread::sleep_for(20ms);  // in order, so that the first is the one held
    }
    int nRefused = 0;
    for (int i = 15; i >= 0 && nRefused < 7; --i) {
        auto r = optReadResponse(*grConns[static_cast<std::size_t>(i)], 2s);
        if (!r) break;
        EXPECT_EQ(r->nStatus, 429);
        ++nRefused;
    }
    EXPECT_EQ(nRefused, 7);
    o.vRelease();
    int nDone = 0;
    for (int i = 0; i < 9; ++i) {
        auto r = optReadResponse(*grConns[static_cast<std::size_t>(i)]);
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->nStatus, 200) << i;
        ++nDone;
    }
    EXPECT_EQ(nDone, 9);
    EXPECT_EQ(o.nEvents.load(), 9);
    EXPECT_EQ(jValues(o.nPort)["gain"], 8);
}

TEST_F(Stream, AnOwnerThatDoesNotAnswerGetsTheRequestTimedOut) {
    ::setenv("TAVREL_STREAM_TIMEOUT_MS", "300", 1);
    Owned o(source());
    o.vHold();
    auto r = optSend(o.nPort, strPost("/controls", R"({"gain":20})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 503);
    o.vRelease();
}

TEST_F(Stream, SavingGoesToTheOwnersHandler) {
    Owned o(source());
    auto r = optSend(o.nPort, strPost("/controls/save", ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 501);
    std::atomic<int> nSaved{0};
    std::atomic<bool> bFail{false};
    tavrel::stream::vSetSaveHandler(o.source, [&] {
        ++nSaved;
        return bFail.load() ? std::string("disk full") : std::string();
    });
    r = optSend(o.nPort, strPost("/controls/save", "{}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 200) << r->strBody;
    EXPECT_EQ(json::parse(r->strBody)["gain"], 10);
    bFail = true;
    r = optSend(o.nPort, strPost("/controls/save", ""));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 500);
    EXPECT_NE(r->strBody.find("disk full"), std::string::npos);
    EXPECT_EQ(optSend(o.nPort, strPost("/controls/save", R"({"gain":1})"))->nStatus, 400);
    EXPECT_EQ(nSaved.load(), 2);
}

}  // namespace
