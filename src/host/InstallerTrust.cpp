/*
 * Marks a downloaded installer as coming from the internet and decides whether it may be started.
 * Both answers come from functions handed to the constructor; System fills in the platform's own.
 * RefusalFor turns the verifier's status into a reason and wraps it in the text for the player,
 * and an empty string means no refusal.
 */
#include "host/InstallerTrust.h"

#include "host/HostText.h"
#include "platform/web_mark.h"

namespace qfdl {

InstallerTrust::InstallerTrust(std::shared_ptr<const platform::SignatureVerifier> verifier, std::string requiredSigner,
                               Mark mark)
    : verifier_(std::move(verifier)), requiredSigner_(std::move(requiredSigner)), mark_(std::move(mark)) {}

InstallerTrust InstallerTrust::System(std::string requiredSigner) {
    return InstallerTrust(platform::system_signature_verifier(), std::move(requiredSigner),
                          platform::mark_from_internet);
}

void InstallerTrust::MarkDownloaded(const std::string& path, const std::string& sourceUrl) const {
    std::string ignored;
    if (mark_) mark_(path, sourceUrl, ignored);
}

std::string InstallerTrust::RefusalFor(const std::string& path) const {
    if (requiredSigner_.empty() || !verifier_) return {};
    using Status = platform::SignatureCheck::Status;
    const platform::SignatureCheck check = verifier_->verify(path);
    std::string reason;
    switch (check.status) {
    case Status::Valid:
        // The signer must match character for character; a valid signature by anyone else is still
        // refused.
        if (check.signer == requiredSigner_) return {};
        reason = "signed by \"" + check.signer + "\", not by \"" + requiredSigner_ + "\"";
        break;
    case Status::Unsigned:
        reason = "not signed; expected a signature by \"" + requiredSigner_ + "\"";
        break;
    case Status::Invalid:
        reason = "its signature does not hold: " + check.detail;
        break;
    // A check that could not be made refuses too, once a signer is required.
    case Status::Unavailable:
        reason = "its signature cannot be checked: " + check.detail;
        break;
    }
    return InstallerRefusedText(path, reason);
}

}  // namespace qfdl
