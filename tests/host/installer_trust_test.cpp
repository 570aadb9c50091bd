/*
 * Tests the gate between a finished download and its start. A fake verifier supplies a signature
 * result for one path, and RefusalFor turns that result and the expected signer into a refusal
 * text, where an empty text means the installer may start. The last test drives the same gate
 * through the dialog: the callbacks post messages to a fake window, the test hands them to the
 * dialog, and the action button then meets the refusal.
 */
#include <gtest/gtest.h>

#include <map>

#include "FakeFrontEnd.h"
#include "host/DownloadDialog.h"
#include "host/HostCallbacks.h"
#include "host/InstallerTrust.h"

namespace qfdl {
namespace {

using Status = platform::SignatureCheck::Status;

constexpr char kSigner[] = "青岚游戏";
// Has to equal downloadFolder plus installerName in the dialog test, "/games/" + "QF_setup.exe",
// because the fake verifier's table holds no other path.
constexpr char kInstaller[] = "/games/QF_setup.exe";

// Answers with what the table says about each file.
class FakeVerifier final : public platform::SignatureVerifier {
public:
    explicit FakeVerifier(std::map<std::string, platform::SignatureCheck> files) : files_(std::move(files)) {}
    // A path outside the table makes at() throw std::out_of_range, so checking the wrong file
    // fails the test instead of looking like a refusal. The counter is mutable because verify is
    // const.
    platform::SignatureCheck verify(const std::string& path) const override {
        ++calls;
        return files_.at(path);
    }
    mutable int calls = 0;

private:
    std::map<std::string, platform::SignatureCheck> files_;
};

InstallerTrust TrustOf(platform::SignatureCheck check, std::string signer = kSigner) {
    auto verifier =
        std::make_shared<FakeVerifier>(std::map<std::string, platform::SignatureCheck>{{kInstaller, check}});
    return InstallerTrust(verifier, std::move(signer), nullptr);
}

TEST(InstallerTrust, OnlyAValidSignatureByTheNamedSignerIsStarted) {
    // Ends in an open parenthesis that each refused case closes after its reason. The verifier's
    // own detail is repeated for Invalid and Unavailable, while the unsigned case drops "no
    // signature" and names the expected signer instead.
    const std::string notStarted = "下载的文件不是发布者的安装程序, 未启动。文件留在: /games/QF_setup.exe\n(";
    const struct {
        const char* name;
        platform::SignatureCheck check;
        std::string refusal;  // empty: started
    } cases[] = {
        {"signed by the named signer", {Status::Valid, kSigner, {}}, ""},
        {"unsigned",
         {Status::Unsigned, {}, "no signature"},
         notStarted + "not signed; expected a signature by \"青岚游戏\")"},
        {"signed by another",
         {Status::Valid, "Mallory Ltd", {}},
         notStarted + "signed by \"Mallory Ltd\", not by \"青岚游戏\")"},
        {"altered after signing",
         {Status::Invalid, {}, "The digital signature of the object did not verify."},
         notStarted + "its signature does not hold: The digital signature of the object did not verify.)"},
        {"no signatures on this system",
         {Status::Unavailable, {}, "none here"},
         notStarted + "its signature cannot be checked: none here)"},
    };
    for (const auto& c : cases) EXPECT_EQ(TrustOf(c.check).RefusalFor(kInstaller), c.refusal) << c.name;
}

TEST(InstallerTrust, WithoutANamedSignerNothingIsCheckedOrRefused) {
    auto verifier = std::make_shared<FakeVerifier>(
        std::map<std::string, platform::SignatureCheck>{{kInstaller, {Status::Unsigned, {}, {}}}});
    // The table says Unsigned, so the empty refusal can only come from the empty signer name.
    EXPECT_EQ(InstallerTrust(verifier, "", nullptr).RefusalFor(kInstaller), "");
    EXPECT_EQ(verifier->calls, 0);
    EXPECT_EQ(InstallerTrust().RefusalFor(kInstaller), "");
}

// The dialog around the checks: the finished download is marked once with
// the source URL, and a refused installer is shown, left unstarted, and ends
// the run as refused.
TEST(InstallerTrust, TheDialogMarksTheDownloadAndShowsARefusal) {
    test::FakeFrontEnd window;
    HostValues values;
    values.sourceUrl = "http://127.0.0.1:8000/QF_setup.exe.data";
    values.installerName = "QF_setup.exe";
    values.downloadFolder = "/games/";
    MainWindow mainWindow;
    mainWindow.Set(window);
    HostCallbacks callbacks(values, mainWindow);
    // The engine body does nothing; the test plays the engine's part by calling the callbacks
    // itself.
    EngineRuntime runtime([](auto&, auto&, auto&, auto&) {}, "");
    std::vector<std::string> marks;
    auto verifier = std::make_shared<FakeVerifier>(
        std::map<std::string, platform::SignatureCheck>{{kInstaller, {Status::Valid, "Mallory Ltd", {}}}});
    InstallerTrust trust(verifier, kSigner, [&](const std::string& path, const std::string& url, std::string&) {
        marks.push_back(path + "|" + url);
        return true;
    });
    DownloadDialog dialog(values, runtime, window, "title", true, trust);

    callbacks.finish();
    callbacks.finish();
    // Both finish messages wait in the window until this loop delivers them, so the single mark
    // below shows that the second one was handled without marking again.
    for (HostMessage& message : window.TakePosted()) dialog.HandleMessage(std::move(message));
    EXPECT_EQ(marks, std::vector<std::string>{"/games/QF_setup.exe|http://127.0.0.1:8000/QF_setup.exe.data"});

    dialog.OnActionButton();
    EXPECT_TRUE(window.started.empty());
    EXPECT_TRUE(dialog.LaunchRefused());
    const std::vector<test::Box> boxes = window.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].style, BoxStyle::IconError);
    EXPECT_NE(boxes[0].text.find("signed by \"Mallory Ltd\", not by \"青岚游戏\""), std::string::npos);
    // The result is Ok even after a refusal, so it takes LaunchRefused to tell the two endings
    // apart.
    EXPECT_EQ(window.result, DialogResult::Ok);
}

}  // namespace
}  // namespace qfdl
