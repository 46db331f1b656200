// A duration as a person writes it in a message: "30", "2.5", "0.25".
#pragma once

#include <chrono>
#include <string>

namespace zelk_text {

// Whole seconds without a point, otherwise up to three decimals without
// trailing zeros: 30000 ms -> "30", 2500 ms -> "2.5", 250 ms -> "0.25".
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace zelk_text
