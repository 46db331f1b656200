// Whose fault a GEMM profile that cannot be read is.
#include "suite/gemm_profile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zelk_runtime {
namespace {

using zelk_package::CapnpError;
using zelk_package::CapnpErrorKind;
using zelk_package::PackageError;

// Each case wraps one kind of error in a PackageError and checks the cause derived from its
// fault(). Errors of the host's own resources map to Infrastructure, while content that was read
// but is not a valid profile maps to Runner.
TEST(GemmProfile, AProfileTheHostCouldNotReadIsAnErrorAndOneTheRunnerGotWrongIsAFailure) {
  struct Case {
    std::string description;
    PackageError error;
    FailureCause cause;
  };
  // The error type alone does not decide: a CapnpError of kind Overloaded is Infrastructure, while
  // one of kind Failed is Runner.
  const Case cases[] = {
      {"an I/O error", PackageError(std::error_code(EIO, std::system_category())), FailureCause::Infrastructure},
      {"too many open files", PackageError(std::error_code(EMFILE, std::system_category())),
       FailureCause::Infrastructure},
      {"more than the memory budget",
       PackageError(CapnpError{.kind = CapnpErrorKind::Overloaded, .extra = "big", .file = "", .line = 0}),
       FailureCause::Infrastructure},
      {"not a message",
       PackageError(
           CapnpError{.kind = CapnpErrorKind::Failed, .extra = "premature end of file", .file = "", .line = 0}),
       FailureCause::Runner},
      {"not a profile", PackageError(PackageError::Invalid{"unsupported profile schema version 4"}),
       FailureCause::Runner},
      {"bad UTF-8", PackageError(zelk_package::Utf8Error{.valid_up_to = 0, .error_len = 1}), FailureCause::Runner},
      {"an unknown kind", PackageError(zelk_package::NotInSchema{7}), FailureCause::Runner},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(profile_failure_cause(c.error.fault()), c.cause);
  }
}

// A sweep runs the scenario on several cards of one suite at once: a file each.
TEST(GemmProfile, OnACardOfAListTheProfileHasAPathOfItsOwn) {
  // Without a card number the name ends after the 12.
  EXPECT_EQ(gemm_profile_path("/tmp/x", 12), "/tmp/x/zelk-stack-gemm-profile-12.capnp");
  // A directory ending in a slash must not yield a double slash.
  EXPECT_EQ(gemm_profile_path("/tmp/x/", 12, 3), "/tmp/x/zelk-stack-gemm-profile-12-card3.capnp");
  // A null directory falls back to /tmp. Card 0 still gets its suffix, so a card counts as given
  // by its presence, not by being nonzero.
  EXPECT_EQ(gemm_profile_path(nullptr, 12, 0), "/tmp/zelk-stack-gemm-profile-12-card0.capnp");
}

}  // namespace
}  // namespace zelk_runtime
