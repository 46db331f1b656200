// The name of a Linux signal as the suite prints it in verdicts and reports.
#pragma once

#include <string_view>

namespace zelk_text {

// "SIGSEGV" for 11; empty outside 1..31.
std::string_view signal_name(int signal);

}  // namespace zelk_text
