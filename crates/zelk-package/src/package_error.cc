/*
 * Words the errors of reading a package and sorts them into faults of the host and of the profile.
 * PackageError::diagnostic() visits the variant with Renderer, which wraps each alternative's text
 * in its name. PackageError::fault() passes system errors to fault_of(), which knows the errno
 * values that speak for a host problem.
 */
#include "zelk/package/package_error.h"

#include <fmt/format.h>

#include <cerrno>

#include "package_error_text.h"
#include "zelk/text/quoted.h"
#include "zelk/text/system_error_text.h"

namespace zelk_package {
namespace {

class ReadErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelk_package read"; }
  std::string message(int value) const override {
    if (static_cast<ReadError>(value) == ReadError::ChangedWhileRead) {
      return "the file changed while it was read (its size, modification time or status change time differ)";
    }
    return fmt::format("read error {}", value);
  }
};

struct Renderer {
  std::string operator()(const PackageError::Capnp& e) const { return "Capnp(" + e.error.diagnostic() + ")"; }
  std::string operator()(const PackageError::Io& e) const { return "Io(" + io_error_text(e.error) + ")"; }
  std::string operator()(const PackageError::Utf8& e) const { return "Utf8(" + e.error.diagnostic() + ")"; }
  std::string operator()(const PackageError::SchemaEnum& e) const {
    return fmt::format("SchemaEnum({})", e.error.value);
  }
  std::string operator()(const PackageError::Invalid& e) const {
    return "Invalid(" + zelk_text::quoted(e.message) + ")";
  }
};

}  // namespace

const std::error_category& read_error_category() {
  // One shared instance, because error codes compare their categories by address.
  static const ReadErrorCategory category;
  return category;
}

std::error_code make_error_code(ReadError error) { return {static_cast<int>(error), read_error_category()}; }

std::string io_error_text(std::error_code error) {
  return error.category() == std::system_category() ? zelk_text::system_error_text(error) : error.message();
}

Fault fault_of(std::error_code error) {
  // Numbers mean errno values just in these two categories; a ReadError whose number equals EIO,
  // say, must not count as a host error.
  if (error.category() != std::system_category() && error.category() != std::generic_category()) {
    return Fault::Profile;
  }
  switch (error.value()) {
    case EIO:
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
    case ENOSPC:
    case EDQUOT:
    case EAGAIN:
    case ESTALE:
    case ETIMEDOUT:
    case ENOLCK: return Fault::Host;
    default: return Fault::Profile;
  }
}

std::string CapnpError::diagnostic() const { return zelk_text::quoted(sentence()); }

std::string Utf8Error::diagnostic() const { return zelk_text::quoted(sentence()); }

std::string PackageError::diagnostic() const { return std::visit(Renderer{}, variant_); }

PackageError out_of_memory_error() {
  // The Overloaded kind makes PackageError::fault() answer Host, although no system error is
  // attached.
  return CapnpError{CapnpErrorKind::Overloaded, "out of memory while reading the profile", {}, 0};
}

Fault PackageError::fault() const {
  if (const auto* io = get_if<Io>()) {
    return fault_of(io->error);
  }
  if (const auto* capnp = get_if<Capnp>()) {
    if (capnp->error.kind == CapnpErrorKind::Overloaded) return Fault::Host;
    // An error code of value 0 tests false, so a Capnp error without a system error falls through
    // to Profile.
    if (capnp->error.system_error) return fault_of(capnp->error.system_error);
  }
  return Fault::Profile;
}

}  // namespace zelk_package
