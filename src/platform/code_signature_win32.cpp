/*
 * Asks WinVerifyTrust about a file's embedded signature and turns the answer into a
 * SignatureCheck. Each check opens a provider state, reads the signer's name from it on success or
 * describes the status code on failure, and then closes that state. The verifier keeps nothing
 * between calls.
 */
#include "platform/code_signature.h"

// clang-format off
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>
// clang-format on

#include <cstdio>
#include <string>

#include "platform/win32_text.h"

namespace qfdl::platform {
namespace {

// The certificate's subject name, as Explorer shows it under "Digital Signatures".
std::string signer_of(HANDLE state) {
    // Walks from the provider state to the first signer and its first certificate, the signing
    // one. Each step may yield null, which ends in an empty name. The pointers belong to the
    // state, so it must still be open.
    CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(state);
    CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
    CRYPT_PROVIDER_CERT* certificate = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
    if (!certificate || !certificate->pCert) return {};
    wchar_t name[512];
    const DWORD length = CertGetNameStringW(certificate->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                                            sizeof name / sizeof *name);
    // The length counts the closing NUL, so 1 means that no name was found.
    return length > 1 ? narrow(std::wstring_view(name, length - 1)) : std::string();
}

std::string describe(LONG status) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 ? narrow(std::wstring_view(text, length)) : std::string();
    // When no message is found, `text` is still null, which LocalFree accepts.
    LocalFree(text);
    // System messages end in a line break, which would otherwise split the text from the code
    // added below.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    char code[16];
    // The code is shown as unsigned hex: TRUST_E_NOSIGNATURE, negative as a LONG, gives
    // "0x800B0100", 10 characters plus the NUL.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return message.empty() ? code : message + " (" + code + ")";
}

class WinTrustVerifier final : public SignatureVerifier {
public:
    SignatureCheck verify(const std::string& path) const override {
        // Must outlive both WinVerifyTrust calls, since `fileInfo` only points into it.
        const std::wstring file = system_path(path);
        WINTRUST_FILE_INFO fileInfo{};
        fileInfo.cbStruct = sizeof fileInfo;
        fileInfo.pcwszFilePath = file.c_str();
        WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        // Revocation needs the network at this moment; the system checks the
        // file again (SmartScreen, the file's mark of the web) as it starts.
        data.fdwRevocationChecks = WTD_REVOKE_NONE;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &fileInfo;
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        // INVALID_HANDLE_VALUE as the window tells the provider that there is no interactive user.
        const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

        SignatureCheck check;
        if (status == ERROR_SUCCESS) {
            check.status = SignatureCheck::Status::Valid;
            check.signer = signer_of(data.hWVTStateData);
        } else {
            // These codes mean that no signature was found or that no provider handles this kind
            // of file. Any other failure, an untrusted root for example, counts as Invalid.
            const bool unsigned_file = status == TRUST_E_NOSIGNATURE || status == TRUST_E_SUBJECT_FORM_UNKNOWN ||
                                       status == TRUST_E_PROVIDER_UNKNOWN;
            check.status = unsigned_file ? SignatureCheck::Status::Unsigned : SignatureCheck::Status::Invalid;
            check.detail = describe(status);
        }
        // The state from the verify call is freed only by this second call with the same data,
        // after a failed check too. It comes after signer_of, which reads from that state.
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
        return check;
    }
};

}  // namespace

std::unique_ptr<SignatureVerifier> system_signature_verifier() { return std::make_unique<WinTrustVerifier>(); }

}  // namespace qfdl::platform
