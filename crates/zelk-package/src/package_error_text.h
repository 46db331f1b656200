// The text of an Io error, shared by the diagnostic and the words for a person.
#pragma once

#include <string>
#include <system_error>

namespace zelk_package {

// A system error as zelk_text::system_error_text words it; an error of
// read_error_category() by its message alone.
std::string io_error_text(std::error_code error);

}  // namespace zelk_package
