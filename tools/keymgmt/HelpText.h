#pragma once

// The manual pages that --help prints: one for the tool and one per command.

#include <string>

namespace keymgmt {

// The page of `command` ("" for the tool's own page); "" for an unknown one.
std::string HelpPage(const std::string& command);

}  // namespace keymgmt
