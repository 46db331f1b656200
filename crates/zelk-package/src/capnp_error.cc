#include "capnp_error.h"

namespace zelk_package {
namespace {

CapnpErrorKind kind_of(kj::Exception::Type type) {
  switch (type) {
    case kj::Exception::Type::FAILED: return CapnpErrorKind::Failed;
    case kj::Exception::Type::OVERLOADED: return CapnpErrorKind::Overloaded;
    case kj::Exception::Type::DISCONNECTED: return CapnpErrorKind::Disconnected;
    case kj::Exception::Type::UNIMPLEMENTED: return CapnpErrorKind::Unimplemented;
  }
  // Only a value outside the four enumerators gets here.
  return CapnpErrorKind::Failed;
}

}  // namespace

CapnpError capnp_error_from(const kj::Exception& exception) {
  const kj::StringPtr description = exception.getDescription();
  CapnpError error;
  error.kind = kind_of(exception.getType());
  // Copied by length, so that a zero byte does not end the text early.
  error.extra.assign(description.begin(), description.size());
  if (exception.getFile() != nullptr) {
    error.file = exception.getFile();
  }
  error.line = exception.getLine();
  return error;
}

CapnpError framing_error(std::string extra) { return CapnpError{CapnpErrorKind::Failed, std::move(extra), {}, 0}; }

}  // namespace zelk_package
