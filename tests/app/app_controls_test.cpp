// The camera's controls through the service: changed over HTTP and seen in the picture,
// saved and brought back at the next start, and refused to the clients that may not change.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testsupport/app_util.h"
#include "testsupport/client.h"

namespace {

using namespace apptest;
using json = nlohmann::json;
namespace fs = std::filesystem;

std::optional<streamtest::Response> optPost(int nPort, const std::string& target,
                                            const std::string& body,
                                            const char* pszHost = "127.0.0.1") {
    streamtest::Conn c(nPort, 0, pszHost);
    if (!c.bConnected()) return std::nullopt;
    if (!c.bSend("POST " + target + " HTTP/1.1\r\nHost: " + pszHost +
                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body))
        return std::nullopt;
    return streamtest::optReadResponse(c);
}

// The controls as the service lists them, by name; empty until they are published.
json jControls(int nPort, const char* pszHost = "127.0.0.1") {
    auto r = streamtest::optGet(nPort, "/controls.json", "", pszHost);
    if (!r || r->nStatus != 200) return {};
    const json j = json::parse(r->strBody, nullptr, false);
    json by = json::object();
    if (!j.is_object()) return by;
    for (const auto& c : j["controls"]) by[c["name"].get<std::string>()] = c;
    return by;
}

json jControlsOnce(int nPort, const std::function<bool(const json&)>& pred,
                   const char* pszHost = "127.0.0.1") {
    const auto tpEnd = streamtest::Clock::now() + streamtest::kTimeout;
    json j;
    while (streamtest::Clock::now() < tpEnd) {
        j = jControls(nPort, pszHost);
        if (j.contains("gain") && pred(j)) return j;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return j;
}

// What a picture shows of the controls: the brightness of its lower half (no digits there),
// and where its detail is (the frame number is drawn at the top left, mirrored at the right).
struct Look {
    double dMean = 0;
    double dLeft = 0;
    double dRight = 0;
};

double dSpread(const streamtest::Decoded& d, int x0, int x1, int y1) {
    double s = 0, s2 = 0, n = 0;
    for (int y = 0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const double p = d.grPixels[static_cast<std::size_t>(y * d.nWidth + x)];
            s += p;
            s2 += p * p;
            ++n;
        }
    }
    return std::sqrt(s2 / n - (s / n) * (s / n));
}

std::optional<Look> optLook(int nPort) {
    auto r = streamtest::optGet(nPort, "/snapshot.jpg");
    if (!r || r->nStatus != 200) return std::nullopt;
    auto d = streamtest::optDecode(r->strBody);
    if (!d || d->nWidth != 1280 || d->nHeight != 800) return std::nullopt;
    Look l;
    double s = 0;
    for (std::size_t i = d->grPixels.size() / 2; i < d->grPixels.size(); ++i) s += d->grPixels[i];
    l.dMean = s / static_cast<double>(d->grPixels.size() / 2);
    l.dLeft = dSpread(*d, 0, 320, 100);
    l.dRight = dSpread(*d, 960, 1280, 100);
    return l;
}

void vStop(Child& app) {
    const auto stop = stopBySignal(app);
    ASSERT_TRUE(stop);
    expectShutdown(stop->lines, stop->at, app);
}

TEST(AppControls, ChangesReachTheSensorAndThePicture) {
    auto app = startApp();
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 10)) << app->transcript();
    const int nPort = streamPort(*app);
    ASSERT_GT(nPort, 0) << app->transcript();
    // Every control the device offers, with its range, value and kind.
    const json j = jControlsOnce(nPort, [](const json&) { return true; });
    ASSERT_TRUE(j.contains("gain")) << app->transcript();
    EXPECT_EQ(j["gain"]["kind"], "integer");
    EXPECT_EQ(j["gain"]["min"], 0);
    EXPECT_EQ(j["gain"]["max"], 480);
    EXPECT_EQ(j["gain"]["value"], 16);
    EXPECT_EQ(j["horizontal_flip"]["kind"], "boolean");
    EXPECT_EQ(j["test_pattern"]["kind"], "menu");
    EXPECT_EQ(j["test_pattern"]["choices"][2]["name"], "Checkerboard");
    EXPECT_EQ(j["iso_sensitivity"]["step"], 100);
    // The standard exposure and the sensor's own each by its own name.
    EXPECT_TRUE(j.contains("exposure"));
    EXPECT_TRUE(j.contains("sensor_exposure"));

    const auto before = optLook(nPort);
    ASSERT_TRUE(before);
    EXPECT_GT(before->dLeft, before->dRight) << "the frame number is at the top left";

    auto r = optPost(nPort, "/controls", R"({"gain":32,"horizontal_flip":true})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->nStatus, 200) << r->strBody;
    const json jSet = json::parse(r->strBody);
    EXPECT_EQ(jSet["gain"], 32);
    EXPECT_EQ(jSet["horizontal_flip"], true);
    ASSERT_TRUE(
        app->waitErr("changed \"Vision\": gain=32 horizontal_flip=1 (now gain=32 "
                     "horizontal_flip=1)"))
        << app->transcript();
    EXPECT_NE(app->errText().find("stream: 127.0.0.1:"), std::string::npos);

    // Within a few frames the picture is twice as bright and mirrored.
    ASSERT_TRUE(waitFrames(*app, 10, app->lines().size()));
    const auto after = optLook(nPort);
    ASSERT_TRUE(after);
    EXPECT_GT(after->dMean, 1.4 * before->dMean);
    EXPECT_GT(after->dRight, after->dLeft) << "mirrored";

    // Out of the control's range: refused, and the device keeps its value.
    r = optPost(nPort, "/controls", R"({"gain":481})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->nStatus, 400);
    EXPECT_NE(r->strBody.find("0..480"), std::string::npos) << r->strBody;
    // Within the range but off the step: the driver rounds it, and the answer and the list say
    // what the device holds.
    r = optPost(nPort, "/controls", R"({"iso_sensitivity":149})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->nStatus, 200) << r->strBody;
    EXPECT_EQ(json::parse(r->strBody)["iso_sensitivity"], 100);
    const json jNow = jControls(nPort);
    EXPECT_EQ(jNow["iso_sensitivity"]["value"], 100);
    EXPECT_EQ(jNow["gain"]["value"], 32);

    vStop(*app);
    const auto lines = app->lines();
    EXPECT_FALSE(indexOf(lines, "controls")) << "nothing of it on standard output";
}

TEST(AppControls, ARefusedControlGivesOneLineAndKeepsItsValue) {
    auto app = startApp({{"TAVREL_VCAM_FAULTS", "S_CTRL:EIO:id=0x00980913"}});
    ASSERT_TRUE(app->started());
    ASSERT_TRUE(waitFrames(*app, 5)) << app->transcript();
    const int nPort = streamPort(*app);
    ASSERT_TRUE(jControlsOnce(nPort, [](const json&) { return true; }).contains("gain"));
    auto r = optPost(nPort, "/controls", R"({"gain":40})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->nStatus, 200) << r->strBody;
    EXPECT_EQ(json::parse(r->strBody)["gain"], 16);
    ASSERT_TRUE(
        app->waitErr("controls: cannot set gain to 40: VIDIOC_S_CTRL: Input/output "
                     "error; it stays 16"))
        << app->transcript();
    EXPECT_EQ(jControls(nPort)["gain"]["value"], 16);
    vStop(*app);
}

class AppSavedControls : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("tavrel-controls-" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        m_file = m_dir / "state" / "controls";
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string strFile() const { return m_file.string(); }
    void vWrite(const std::string& s) {
        fs::create_directories(m_file.parent_path());
        std::ofstream(m_file) << s;
    }
    std::unique_ptr<Child> start(Env extra = {}) {
        extra["TAVREL_CONTROLS_FILE"] = strFile();
        return startApp(extra);
    }
    std::string strErrControls(const Child& app) const {
        std::istringstream in(app.errText());
        std::string s;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("controls: ", 0) == 0) s += l + "\n";
        return s;
    }

    fs::path m_dir;
    fs::path m_file;
};

TEST_F(AppSavedControls, SavedValuesAreAppliedBeforeTheFirstFrame) {
    std::optional<Look> plain;
    {
        auto app = start();
        ASSERT_TRUE(app->started());
        ASSERT_TRUE(waitFrames(*app, 5)) << app->transcript();
        const int nPort = streamPort(*app);
        ASSERT_TRUE(jControlsOnce(nPort, [](const json&) { return true; }).contains("gain"));
        plain = optLook(nPort);
        ASSERT_TRUE(plain);
        auto r = optPost(nPort, "/controls", R"({"gain":32,"horizontal_flip":true})");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->nStatus, 200);
        r = optPost(nPort, "/controls/save", "");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->nStatus, 200) << r->strBody << app->transcript();
        vStop(*app);
    }
    // Names and values, nothing else; the temporary file is gone.
    std::ifstream in(m_file);
    std::string strSaved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(strSaved.find("\ngain=32\n"), std::string::npos) << strSaved;
    EXPECT_NE(strSaved.find("\nhorizontal_flip=1\n"), std::string::npos) << strSaved;
    std::istringstream lines(strSaved);
    for (std::string l; std::getline(lines, l);) {
        EXPECT_NE(l.find('='), std::string::npos) << l;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(m_file.parent_path()), {}), 1);

    // A new device (each run its own): the saved values are on it before it streams.
    auto app = start();
    ASSERT_TRUE(app->started());
    const int nPort = streamPort(*app);
    ASSERT_GT(nPort, 0) << app->transcript();
    std::optional<Look> first;
    for (int i = 0; i < 200 && !first; ++i) {
        first = optLook(nPort);
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(first) << app->transcript();
    EXPECT_GT(first->dMean, 1.4 * plain->dMean);
    EXPECT_GT(first->dRight, first->dLeft) << "mirrored";
    const json j = jControlsOnce(nPort, [](const json&) { return true; });
    EXPECT_EQ(j["gain"]["value"], 32);
    EXPECT_EQ(j["horizontal_flip"]["value"], 1);
    EXPECT_EQ(strErrControls(*app), "");
    vStop(*app);
}

TEST_F(AppSavedControls, MissingDamagedAndRefusedFilesAreOneLineEach) {
    {
        // Missing: normal, nothing said.
        auto app = start();
        ASSERT_TRUE(waitFrames(*app, 3)) << app->transcript();
        EXPECT_EQ(strErrControls(*app), "");
        vStop(*app);
    }
    {
        vWrite("gain=32\nthis is not a setting\n");
        auto app = start();
        ASSERT_TRUE(waitFrames(*app, 3)) << app->transcript();
        const int nPort = streamPort(*app);
        EXPECT_EQ(strErrControls(*app), "controls: ignoring the damaged settings file " +
                                            strFile() +
                                            " (line 2 is not name=value); the camera keeps its "
                                            "own values\n");
        EXPECT_EQ(jControlsOnce(nPort, [](const json&) { return true; })["gain"]["value"], 16);
        vStop(*app);
    }
    {
        vWrite("gain=32\nno_such_control=1\nvertical_flip=1\n");
        auto app = start({{"TAVREL_VCAM_FAULTS", "S_CTRL:EIO:id=0x00980913"}});
        ASSERT_TRUE(waitFrames(*app, 3)) << app->transcript();
        const int nPort = streamPort(*app);
        EXPECT_EQ(strErrControls(*app), "controls: cannot restore gain=32 from " + strFile() +
                                            ": VIDIOC_S_CTRL: Input/output error\n"
                                            "controls: cannot restore no_such_control=1 from " +
                                            strFile() + ": no such control\n");
        // What could be applied was.
        const json j = jControlsOnce(nPort, [](const json&) { return true; });
        EXPECT_EQ(j["vertical_flip"]["value"], 1);
        EXPECT_EQ(j["gain"]["value"], 16);
        vStop(*app);
    }
}

// A network namespace of the test's own, joined to this one by a veth pair with private
// addresses: the service in it sees this test as a client from another machine.
class NetNs {
public:
    NetNs() {
        const std::string n = std::to_string(::getpid() % 100000);
        m_strName = "controls-app-" + n;
        m_strHost = "vch" + n;
        m_strPeer = "vcp" + n;
        vRun("ip netns del " + m_strName + " 2>/dev/null");
        m_bOk =
            vRun("ip netns add " + m_strName) &&
            vRun("ip link add " + m_strHost + " type veth peer name " + m_strPeer) &&
            vRun("ip link set " + m_strPeer + " netns " + m_strName) &&
            vRun("ip addr add 10.213.7.1/30 dev " + m_strHost) &&
            vRun("ip link set " + m_strHost + " up") &&
            vRun("ip netns exec " + m_strName + " ip addr add 10.213.7.2/30 dev " + m_strPeer) &&
            vRun("ip netns exec " + m_strName + " ip link set " + m_strPeer + " up") &&
            vRun("ip netns exec " + m_strName + " ip link set lo up");
    }
    ~NetNs() {
        vRun("ip link del " + m_strHost + " 2>/dev/null");
        vRun("ip netns del " + m_strName + " 2>/dev/null");
    }
    bool bOk() const { return m_bOk; }
    std::vector<std::string> grExec(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", m_strName});
        return argv;
    }

private:
    static bool vRun(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
    std::string m_strName, m_strHost, m_strPeer;
    bool m_bOk = false;
};

TEST(AppControls, OnlyLocalOrAuthenticatedClientsChangeTheCamera) {
    if (::geteuid() != 0 || !fs::exists("/usr/sbin/ip"))
        GTEST_SKIP() << "needs root and ip(8) for a network namespace of its own";
    NetNs ns;
    if (!ns.bOk()) GTEST_SKIP() << "cannot make a network namespace with a veth pair here";
    const auto credentials =
        fs::temp_directory_path() / ("tavrel-controls-credentials-" + std::to_string(::getpid()));
    std::ofstream(credentials) << "viewer:s3cret\n";
    struct Case {
        const char* pszName;
        Env env;
        std::string strAuth;
        int nStatus;
    };
    const std::vector<Case> grCases = {
        {"from another machine", {}, "", 403},
        {"open to every client", {{"TAVREL_STREAM_CONTROLS", "open"}}, "", 200},
        {"credentials, none given",
         {{"TAVREL_STREAM_CREDENTIALS_FILE", credentials.string()}},
         "",
         401},
        {"credentials given",
         {{"TAVREL_STREAM_CREDENTIALS_FILE", credentials.string()}},
         "Authorization: Basic dmlld2VyOnMzY3JldA==\r\n",
         200},
    };
    for (const auto& c : grCases) {
        SCOPED_TRACE(c.pszName);
        Child app(ns.grExec(command(APP_ON_VCAM)), baseEnv(c.env));
        ASSERT_TRUE(app.started());
        ASSERT_TRUE(waitFrames(app, 3)) << app.transcript();
        const int nPort = streamPort(app);
        ASSERT_GT(nPort, 0) << app.transcript();
        const auto tpEnd = streamtest::Clock::now() + streamtest::kTimeout;
        std::optional<streamtest::Response> rList;
        while (streamtest::Clock::now() < tpEnd) {
            rList = streamtest::optGet(nPort, "/controls.json", c.strAuth, "10.213.7.2");
            if (rList &&
                (rList->nStatus != 200 || rList->strBody.find("gain") != std::string::npos))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(rList);
        streamtest::Conn conn(nPort, 0, "10.213.7.2");
        ASSERT_TRUE(conn.bConnected());
        const std::string body = R"({"gain":40})";
        conn.bSend("POST /controls HTTP/1.1\r\nHost: 10.213.7.2\r\n" + c.strAuth +
                   "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
        auto r = streamtest::optReadResponse(conn);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->nStatus, c.nStatus) << r->strBody;
        if (c.nStatus != 401) {
            // Reading is for whoever may watch; it says whether this client may change.
            ASSERT_EQ(rList->nStatus, 200);
            EXPECT_EQ(json::parse(rList->strBody)["may_change"], c.nStatus == 200);
            if (c.strAuth.empty()) {
                EXPECT_EQ(jControls(nPort, "10.213.7.2")["gain"]["value"],
                          c.nStatus == 200 ? 40 : 16);
            }
        }
        EXPECT_EQ(app.errText().find("s3cret"), std::string::npos);
        app.signal(SIGINT);
        auto st = app.wait();
        ASSERT_TRUE(st);
    }
    fs::remove(credentials);
}

}  // namespace
