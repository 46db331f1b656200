/*
 * Pins the observable form of the package's errors: the index of each PackageError alternative,
 * the one-line diagnostic each renders to, and the conversion of a kj::Exception into a
 * CapnpError. Diagnostics are compared as whole strings, so any change of wording, quoting or
 * escaping shows up here. The last test joins the two halves by sending a converted exception back
 * through diagnostic().
 */
#include "zelk/package/package_error.h"

#include <gtest/gtest.h>
#include <kj/exception.h>

#include <string>
#include <vector>

#include "capnp_error.h"

namespace zelk_package {
namespace {

// Each value is built by converting the bare alternative, so this also holds that a
// std::error_code or a CapnpError turns into a PackageError without naming the variant.
TEST(PackageError, VariantsKeepTheirDeclaredOrder) {
  EXPECT_EQ(PackageError(CapnpError{}).tag(), 0u);
  EXPECT_EQ(PackageError(std::make_error_code(std::errc::io_error)).tag(), 1u);
  EXPECT_EQ(PackageError(Utf8Error{}).tag(), 2u);
  EXPECT_EQ(PackageError(NotInSchema{7}).tag(), 3u);
  EXPECT_EQ(PackageError(PackageError::Invalid{"x"}).tag(), 4u);
}

TEST(PackageError, DiagnosticForms) {
  struct Case {
    PackageError error;
    std::string diagnostic;
  };
  // Known Cap'n Proto descriptions are reworded, while others such as "x" pass through. The source
  // file and line of a CapnpError, here src/a.c++ and 3, do not reach the diagnostic.
  const std::vector<Case> cases = {
      {PackageError::Invalid{"unsupported profile schema version 4"},
       R"(Invalid("unsupported profile schema version 4"))"},
      {PackageError::Invalid{R"(a "quoted" back\slash)"}, R"(Invalid("a \"quoted\" back\\slash"))"},
      {NotInSchema{7}, "SchemaEnum(7)"},
      {NotInSchema{65535}, "SchemaEnum(65535)"},
      {Utf8Error{0, 1}, R"(Utf8("a text has 1 byte that cannot form a character after its first 0 bytes"))"},
      {Utf8Error{5, 3}, R"(Utf8("a text has 3 bytes that cannot form a character after its first 5 bytes"))"},
      {Utf8Error{12, std::nullopt}, R"(Utf8("a text ends inside a character after its first 12 bytes"))"},
      {CapnpError{CapnpErrorKind::Failed, "premature end of file: the input holds no message", {}, 0},
       R"(Capnp("the file is empty"))"},
      {CapnpError{CapnpErrorKind::Failed,
                  "failed to fill the whole buffer: the segment table needs 8 bytes, the input ended after 3",
                  {},
                  0},
       R"(Capnp("the file ends after 3 bytes, inside the segment table"))"},
      {CapnpError{CapnpErrorKind::Failed,
                  "expected ref->kind() == WirePointer::STRUCT; Message contains non-struct pointer where struct "
                  "pointer was expected.",
                  {},
                  0},
       R"(Capnp("a pointer that should lead to a struct leads to something else"))"},
      {CapnpError{CapnpErrorKind::Overloaded, "x", "src/a.c++", 3}, R"(Capnp("x"))"},
      {CapnpError{CapnpErrorKind::Disconnected, "", {}, 0}, R"(Capnp(""))"},
      {std::error_code(ENOENT, std::system_category()), "Io(No such file or directory (os error 2))"},
      {std::error_code(EIO, std::system_category()), "Io(Input/output error (os error 5))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.diagnostic(), c.diagnostic);
  }
}

TEST(PackageError, DiagnosticEscapesEveryByteThatCouldBreakTheLine) {
  using namespace std::string_literals;
  // The s suffix takes the literal's full length; without it the string would end at the first
  // zero byte. 0xFF and the 0xC3 with no continuation byte come out as \x{..}, while the
  // well-formed é stays as it is.
  const std::string extra = "nul\0 nl\n tab\t cr\r esc\x1b del\x7f bad\xFF\xC3 \"q\" \\ é"s;
  const std::string expected = R"("nul\0 nl\n tab\t cr\r esc\u{1b} del\u{7f} bad\x{ff}\x{c3} \"q\" \\ é")";
  const CapnpError error{CapnpErrorKind::Failed, extra, {}, 0};
  EXPECT_EQ(error.diagnostic(), expected);
}

TEST(CapnpErrorFrom, KeepsTypeAndTheWholeDescription) {
  // The explicit length of 12 is 6 + 1 + 5, so the zero byte and "after" are part of the
  // description.
  const std::string description("before\0after", 12);
  const kj::Exception exception(kj::Exception::Type::DISCONNECTED, "file.c++", 42,
                                kj::heapString(description.data(), description.size()));
  const CapnpError error = capnp_error_from(exception);
  EXPECT_EQ(error.kind, CapnpErrorKind::Disconnected);
  EXPECT_EQ(error.extra, description);
  EXPECT_EQ(error.file, "file.c++");
  EXPECT_EQ(error.line, 42);
  EXPECT_EQ(PackageError(error).diagnostic(), R"(Capnp("before\0after"))");
}

}  // namespace
}  // namespace zelk_package
