// The package library's error type and the errors it wraps.
//
// Errors are values: ProfileReport::read returns std::expected<ProfileReport,
// PackageError> and never throws or ends the process. The variants keep a fixed
// order (tag values 0 to 4) and `diagnostic()` renders the variant's name with
// its payload in parentheses, a Cap'n Proto or UTF-8 failure as a sentence:
//
//   Capnp("the file ends after 3 bytes, inside the segment table")
//   Io(No such file or directory (os error 2))
//   Io(the file changed while it was read (its size, modification time or status change time differ))
//   Utf8("a text has 1 byte that cannot form a character after its first 0 bytes")
//   Utf8("a text ends inside a character after its first 3 bytes")
//   SchemaEnum(7)
//   Invalid("unsupported profile schema version 4")
//
// Texts shown in double quotes get a backslash before `"` and `\`; control
// bytes and bytes that are not UTF-8 are written as escapes (\n, \0, \u{1b},
// \x{ff}), so a diagnostic is always one printable line.
#pragma once
//
// The diagnostic is the library's form, which the suite prints. Words for a
// person reading a tool's error are in error_text.h; whose fault a failure is
// (the host's or the profile's) is fault() below.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

namespace zelk_package {

// Whose fault a failed read is, for a caller that reports the two apart (the
// suite: an infrastructure error, which a CI re-runs on another host, vs the
// runner's failure).
//   Host     the host could not do the read: an I/O error, no memory or a
//            memory limit reached (Capnp kind Overloaded), too many open
//            files, no buffer space, no disk space or quota, a stale file
//            handle, a timed-out or interrupted device
//   Profile  the file itself: missing, not permitted, not a regular file, a
//            symbolic link refused, not a Cap'n Proto message, not a valid
//            profile, not UTF-8, changed while it was read
enum class Fault : std::uint8_t { Host, Profile };

// The fault of a system error, by the list above (EIO, ENOMEM, ENOBUFS,
// EMFILE, ENFILE, ENOSPC, EDQUOT, EAGAIN, ESTALE, ETIMEDOUT, ENOLCK are the
// host's); errors of another category are the profile's.
Fault fault_of(std::error_code error);

// Failures of reading a file that are no system error. The Io variant carries
// them in read_error_category(), whose message is the whole text.
enum class ReadError : int {
  // The file's size, modification time or status change time differ between
  // the start and the end of the read: what was read may be a mix of two files.
  ChangedWhileRead = 1,
};
const std::error_category& read_error_category();
std::error_code make_error_code(ReadError error);

// The kinds of Cap'n Proto reader failures, in the order of kj::Exception::Type.
enum class CapnpErrorKind : std::uint8_t { Failed, Overloaded, Disconnected, Unimplemented };

// A Cap'n Proto reader failure: the message could not be framed, or a pointer
// could not be followed. `extra` is the reader's own text, byte for byte (it may
// hold any byte, a zero byte included). `file` and `line` say where the failure
// was raised, when the Cap'n Proto library raised it; they are not part of the
// diagnostic, which stays the same across library builds. `system_error` is
// the error of a failed read of the stream (its text is in `extra` too), and
// empty for every other failure.
struct CapnpError {
  CapnpErrorKind kind = CapnpErrorKind::Failed;
  std::string extra;
  std::string file;
  int line = 0;
  std::error_code system_error{};

  // The failure in words: this library's framing texts and the Cap'n Proto
  // library's common ones as sentences of ours, any other text as it is (raw:
  // it may hold any byte).
  std::string sentence() const;
  // The sentence in double quotes, escaped: "the file is empty"
  std::string diagnostic() const;
};

// Bytes that are not UTF-8: the first `valid_up_to` bytes are; then come
// `error_len` bytes (1 to 3) that cannot start or continue a character, or the
// text ends inside a character that had been valid so far (no `error_len`).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;

  // Both lengths in words: "a text has 1 byte that cannot form a character
  // after its first 0 bytes" / "a text ends inside a character after its
  // first 3 bytes".
  std::string sentence() const;
  // The sentence in double quotes.
  std::string diagnostic() const;

  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// An enumeration value that the schema does not know: the raw 16-bit value.
struct NotInSchema {
  std::uint16_t value = 0;

  friend bool operator==(const NotInSchema&, const NotInSchema&) = default;
};

// A value that one of a variant's alternatives can be made from.
template <typename T, typename Variant>
concept ConstructibleInto = std::is_constructible_v<Variant, T>;

class PackageError {
 public:
  struct Capnp {
    CapnpError error;
  };
  struct Io {
    std::error_code error;
  };
  struct Utf8 {
    Utf8Error error;
  };
  struct SchemaEnum {
    NotInSchema error;
  };
  // Made only on purpose: the reader's one text is
  // "unsupported profile schema version {}".
  struct Invalid {
    std::string message;
  };

  // Alternative index == the variant's tag value.
  using Variant = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;

  // Each wrapped error converts into its variant, so `return std::unexpected(
  // PackageError(utf8_error))` and `return std::unexpected(PackageError::Invalid{...})`
  // both read naturally.
  PackageError(CapnpError error) : variant_(Capnp{std::move(error)}) {}  // NOLINT
  PackageError(std::error_code error) : variant_(Io{error}) {}           // NOLINT
  PackageError(Utf8Error error) : variant_(Utf8{error}) {}               // NOLINT
  PackageError(NotInSchema error) : variant_(SchemaEnum{error}) {}       // NOLINT
  template <ConstructibleInto<Variant> Alternative>
  PackageError(Alternative alternative) : variant_(std::move(alternative)) {}  // NOLINT

  const Variant& variant() const { return variant_; }
  std::size_t tag() const { return variant_.index(); }

  template <typename Alternative>
  const Alternative* get_if() const {
    return std::get_if<Alternative>(&variant_);
  }

  // The variant's name, "(", the payload's diagnostic text, ")". See the top of this file.
  std::string diagnostic() const;

  // Host for Io errors of the system's list (fault_of), for a Capnp error of
  // a failed read with such an error, and for Capnp kind Overloaded (memory);
  // Profile for everything else.
  Fault fault() const;

 private:
  Variant variant_;
};

// What a read fails with when memory runs out (std::bad_alloc): Capnp of kind
// Overloaded, "out of memory while reading the profile". A tool says the same
// of memory that runs out for what it keeps of a profile while reading it.
PackageError out_of_memory_error();

}  // namespace zelk_package

template <>
struct std::is_error_code_enum<zelk_package::ReadError> : std::true_type {};
