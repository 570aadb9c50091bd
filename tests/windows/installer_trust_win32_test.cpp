// The system's checks of the downloaded installer on Windows: Authenticode
// signatures through WinVerifyTrust, and the mark of the web.

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/code_signature.h"
#include "platform/web_mark.h"
#include "windows/windows_fixture.h"

namespace qfdl {
namespace {

using Status = platform::SignatureCheck::Status;

// Trusts the test certificate for this user, as a publisher's certificate is
// trusted through its authority.
void TrustCertificate(const std::string& derPath) {
    std::ifstream in(std::filesystem::path(platform::widen(derPath)), std::ios::binary);
    const std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(der.empty()) << derPath;
    const HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING,
                                                 nullptr));
    CertCloseStore(root, 0);
}

// The files the Wine test signs with osslsigncode, in the folder that
// QFDL_SIGNED_FILES names: unsigned.exe; signed.exe and other.exe, signed by
// "qfdl test publisher" and "another publisher" (both trusted through
// test-root.cer and other-root.cer); altered.exe, signed.exe with one byte
// of its code changed afterwards.
TEST(CodeSignatureWin32, TellsSignedUnsignedAndAlteredFilesApart) {
    const char* folder = std::getenv("QFDL_SIGNED_FILES");
    if (!folder) GTEST_SKIP() << "run by wine_test.py, which signs the files";
    const std::string dir = std::string(folder) + "\\";
    TrustCertificate(dir + "test-root.cer");
    TrustCertificate(dir + "other-root.cer");
    const auto verifier = platform::system_signature_verifier();

    const platform::SignatureCheck unsignedFile = verifier->verify(dir + "unsigned.exe");
    EXPECT_EQ(unsignedFile.status, Status::Unsigned) << unsignedFile.detail;

    const platform::SignatureCheck signedFile = verifier->verify(dir + "signed.exe");
    EXPECT_EQ(signedFile.status, Status::Valid) << signedFile.detail;
    EXPECT_EQ(signedFile.signer, "qfdl test publisher");

    const platform::SignatureCheck other = verifier->verify(dir + "other.exe");
    EXPECT_EQ(other.status, Status::Valid) << other.detail;
    EXPECT_EQ(other.signer, "another publisher");

    const platform::SignatureCheck altered = verifier->verify(dir + "altered.exe");
    EXPECT_EQ(altered.status, Status::Invalid) << altered.signer;
    EXPECT_FALSE(altered.detail.empty());
}

class WebMarkWin32 : public testing::ScratchFolder {};

// Whether the scratch folder's file system keeps named streams (NTFS does;
// Wine's Unix folders do not).
bool KeepsStreams(const std::filesystem::path& folder) {
    wchar_t root[MAX_PATH];
    DWORD flags = 0;
    return GetVolumePathNameW(folder.c_str(), root, MAX_PATH) &&
           GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
           (flags & FILE_NAMED_STREAMS) != 0;
}

// Beside the data where the file system keeps streams; otherwise not at all,
// and never as a file of its own in the folder.
TEST_F(WebMarkWin32, WritesZoneThreeAndTheSourceUrlBesideTheData) {
    const std::string file = Path(L"QF_setup.exe");
    std::ofstream(std::filesystem::path(platform::widen(file)), std::ios::binary) << "MZ installer";
    std::string error;
    const bool marked = platform::mark_from_internet(file, "http://example.com/QF_setup.exe.data\r\nZoneId=0", error);
    std::ifstream stream(std::filesystem::path(platform::widen(file) + L":Zone.Identifier"), std::ios::binary);
    const std::string mark((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
    std::ifstream data(std::filesystem::path(platform::widen(file)), std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(data)), std::istreambuf_iterator<char>());
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root_)) ++entries;
    std::printf("web mark: streams kept %d, written %d, read back %zu bytes, folder entries %zu\n", KeepsStreams(root_),
                marked, mark.size(), entries);

    EXPECT_EQ(kept, "MZ installer");
    EXPECT_EQ(entries, 1u);
    if (!KeepsStreams(root_)) {
        EXPECT_FALSE(marked);
        EXPECT_NE(error.find("keeps no streams"), std::string::npos) << error;
        return;
    }
    ASSERT_TRUE(marked) << error;
    EXPECT_EQ(mark, "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=http://example.com/QF_setup.exe.dataZoneId=0\r\n");
}

}  // namespace
}  // namespace qfdl
