#pragma once
// Derives where the metainfo lives and what the installer is called from the
// source URL, the installer's published address (".../QF_setup.exe.data").

#include <string>

namespace qfdl {

struct SourceSplit {
    std::string baseUrl;        // up to, not including, the last "/"
    std::string installerName;  // between the last "/" and the last "."
};

// Never fails: a URL without "/" gives an empty baseUrl, one whose last "."
// is missing or lies before its last "/" an empty installerName.
SourceSplit SplitSourceUrl(const std::string& sourceUrl);

}  // namespace qfdl
