/*
 * Builds the errors that end a profile walk: the inline checks in walk_checks.h come here only
 * once a check or a charge has failed, and hand the result on unchanged.
 */
#include "walk_checks.h"

#include <fmt/format.h>

#include <utility>

namespace zelk_package {

WalkStatus WalkChecks::unsupported(std::uint32_t version) {
  return std::unexpected(PackageError::Invalid{fmt::format("unsupported profile schema version {}", version)});
}

WalkStatus WalkChecks::not_in_schema(std::uint16_t raw) { return std::unexpected(PackageError(NotInSchema{raw})); }

WalkStatus WalkChecks::exhausted() const {
  CapnpError error;
  error.kind = CapnpErrorKind::Overloaded;
  error.extra = budget_.exhausted();
  return std::unexpected(PackageError(std::move(error)));
}

}  // namespace zelk_package
