// The walk of a profile through the readers generated from the schema, each
// pointer followed and checked by Cap'n Proto itself: the reference that the
// direct walk (profile_decoder.h) must match, and that direct walk's way
// through whatever it does not read itself, from the element where it stopped.
//
// Cap'n Proto's exceptions (kj::Exception) pass through, as from the decoder.
#pragma once

#include <cstddef>
#include <vector>

#include "profile.capnp.h"
#include "walk_checks.h"
#include "zelk/package/profile_sink.h"

namespace zelk_package {

class GenericWalk {
 public:
  // `metadata` holds a sample's entries while the sink has them; shared with
  // the direct walk so that neither allocates once it has grown.
  GenericWalk(WalkChecks& checks, ProfileSink& sink, std::vector<MetadataView>& metadata)
      : checks_(checks), sink_(sink), metadata_(metadata) {}

  // Steps 4 to 7 of reading a profile: the version, the tiles, the clock.
  WalkStatus profile(profile_capnp::Profile::Reader root);
  // The tile at `index` of the tile list, from start_tile() to end_tile().
  WalkStatus tile(std::size_t index, profile_capnp::TileProfile::Reader in);
  // One sample, handed to the sink once every check passed.
  WalkStatus sample(profile_capnp::CycleSample::Reader in);

 private:
  WalkStatus text(capnp::Text::Reader in, std::string_view& out);

  WalkChecks& checks_;
  ProfileSink& sink_;
  std::vector<MetadataView>& metadata_;
};

}  // namespace zelk_package
