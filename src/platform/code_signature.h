#pragma once
// What the system says about a program file's code signature (Authenticode
// on Windows), before the tool starts the program it downloaded.

#include <memory>
#include <string>

namespace qfdl::platform {

struct SignatureCheck {
    enum class Status {
        Valid,        // signed, unaltered since, by a certificate the system trusts
        Unsigned,     // no signature at all
        Invalid,      // a signature that does not hold: altered after signing, an untrusted certificate
        Unavailable,  // this system cannot check signatures
    };
    Status status = Status::Unavailable;
    std::string signer;  // the signing certificate's subject name (its CN), when Valid
    std::string detail;  // the system's reason, when not Valid
};

class SignatureVerifier {
public:
    virtual ~SignatureVerifier() = default;
    virtual SignatureCheck verify(const std::string& path) const = 0;
};

// WinVerifyTrust on Windows; elsewhere every file is Unavailable.
std::unique_ptr<SignatureVerifier> system_signature_verifier();

}  // namespace qfdl::platform
