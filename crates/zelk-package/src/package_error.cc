#include "zelk/package/package_error.h"

#include <fmt/format.h>

#include "zelk/text/quoted.h"
#include "zelk/text/system_error_text.h"

namespace zelk_package {
namespace {

std::string_view kind_name(CapnpErrorKind kind) {
  switch (kind) {
    case CapnpErrorKind::Failed: return "Failed";
    case CapnpErrorKind::Overloaded: return "Overloaded";
    case CapnpErrorKind::Disconnected: return "Disconnected";
    case CapnpErrorKind::Unimplemented: return "Unimplemented";
  }
  return "Unknown";
}

struct Renderer {
  std::string operator()(const PackageError::Capnp& e) const { return "Capnp(" + e.error.diagnostic() + ")"; }
  std::string operator()(const PackageError::Io& e) const {
    return "Io(" + zelk_text::system_error_text(e.error) + ")";
  }
  std::string operator()(const PackageError::Utf8& e) const { return "Utf8(" + e.error.diagnostic() + ")"; }
  std::string operator()(const PackageError::SchemaEnum& e) const {
    return fmt::format("SchemaEnum({})", e.error.value);
  }
  std::string operator()(const PackageError::Invalid& e) const {
    return "Invalid(" + zelk_text::quoted(e.message) + ")";
  }
};

}  // namespace

std::string CapnpError::diagnostic() const {
  return fmt::format("Error {{ kind: {}, extra: {} }}", kind_name(kind), zelk_text::quoted(extra));
}

std::string Utf8Error::diagnostic() const {
  if (error_len) {
    return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: Some({}) }}", valid_up_to, *error_len);
  }
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: None }}", valid_up_to);
}

std::string PackageError::diagnostic() const { return std::visit(Renderer{}, variant_); }

}  // namespace zelk_package
